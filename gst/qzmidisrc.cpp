// qzmidisrc: a GstPushSrc over the reader library's MIDI reader.
//
// Every event carries the audio frame of its owner's stream where it
// arrived; its buffer's time is that frame's, by the same audio clock as
// qzaudiosrc's, so an element of each in one pipeline agree to the frame.
// The clock is measured from an audio reader of this element's own, which
// reads (and drops) the frames. An event whose owner's stream is not placed
// yet (the first polls of a new owner) waits until it is; one of an owner
// that is no longer followed is dropped, as qzcapture leaves it outside
// its recording.
//
// A synthesizer element renders up to the time of each buffer it gets
// (fluiddec does), so between events the source sends the MIDI tick (0xF9)
// every tick-interval, as midiparse does.
#include "gst/qzmidisrc.h"

#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include <quazelle/reader.h>

#include "gst/capture_keeper.h"
#include "gst/poll_wake.h"
#include "gst/quazelle_debug.h"
#include "gst/stream_time.h"

namespace {

using qz::gst::CaptureKeeper;
using qz::gst::StreamTime;

// 0 is free to mean "no filter" because the property text numbers real ports from 1; take_events()
// tests for it before it compares ports.
constexpr guint kAllPorts = 0;
constexpr guint kMaxPort = QZR_MIDI_PORTS;
constexpr guint kDefaultTickMs = 10;
constexpr guint kMaxTickMs = 1000;
constexpr guint8 kMidiTick = 0xF9;
// Also the test for having caught up: a read that returns fewer frames than this has emptied the
// ring, so follow_audio() stops there. A backlog of 10000 frames would be read as 4096, 4096 and
// 1808.
constexpr std::size_t kAudioScratchFrames = 4096;
// Works like the audio scratch size: a read that fills the whole array makes take_events() read
// again, a shorter one ends its loop.
constexpr std::size_t kEventsPerRead = 256;

// The element's C++ state, held apart from the GObject struct. Fields marked as under the object
// lock are shared with the property and query calls; those marked as the streaming thread's are
// worked on by create() and its helpers without that lock.
struct MidiSource {
  guint port = kAllPorts;          // under the object lock
  guint tick_ms = kDefaultTickMs;  // under the object lock
  // Written by follow_audio() when the block size is noted, and read by query() as part of the
  // latency; 0 until then.
  GstClockTime producer_block = 0;  // under the object lock: as a time

  // These three are set in start() and released by close_readers(), which nulls them so that a
  // later start() begins from empty pointers.
  qzr_regions* regions = nullptr;
  qzr_audio_reader* audio = nullptr;
  qzr_midi_reader* midi = nullptr;
  CaptureKeeper keeper;

  // The streaming thread's.
  bool restart = true;
  StreamTime current;   // the owner followed
  StreamTime previous;  // the one before: its last events may still come
  qz::gst::BlockTracker blocks;
  std::vector<qzr_frame> scratch = std::vector<qzr_frame>(kAudioScratchFrames);
  std::vector<qzr_midi_event> events = std::vector<qzr_midi_event>(kEventsPerRead);
  // Events read from the ring but not yet given a time, in arrival order. They stay here between
  // polls while the stream of the front one is not placed.
  std::deque<qzr_midi_event> unplaced;
  // Finished buffers, each holding one reference that belongs to this queue. create() hands that
  // reference on, and clear_ready() drops the ones never pushed.
  std::deque<GstBuffer*> ready;
  std::int64_t last_estimate_ns = 0;
  std::int64_t last_push_ns = 0;
  // The highest valid time put on a buffer, event or tick. Ticks are raised to it, so a tick never
  // steps back behind an event already stamped.
  GstClockTime last_pts = 0;
  // Set when the flow breaks (a restart, a new owner, lost events) and cleared by the next buffer
  // made, which carries the DISCONT flag.
  bool discont = true;
  bool waiting_logged = false;

  qz::gst::PollWake wake;  // unlock() cuts a poll short
};

enum {
  PROP_0,
  PROP_PORT,
  PROP_TICK_INTERVAL,
};

}  // namespace

// GObject allocates this struct as plain memory and runs no C++ constructors, so the members that
// need them live behind a pointer: made in instance init, deleted in finalize().
struct _GstQzMidiSrc {
  GstPushSrc parent;
  MidiSource* s;
};

G_DEFINE_TYPE(GstQzMidiSrc, gst_qz_midi_src, GST_TYPE_PUSH_SRC)

namespace {

GstStaticPadTemplate src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS("audio/x-midi-event"));

// Drops both queues together: the buffers need an unref, the events are plain values.
void clear_ready(MidiSource& s) {
  for (GstBuffer* b : s.ready) gst_buffer_unref(b);
  s.ready.clear();
  s.unplaced.clear();
}

// A message's bytes: program change and channel pressure have one data byte.
std::size_t message_size(guint8 status) {
  // The low four bits are the channel and do not affect the length: 0xC5 gives 0xC0 and 2 bytes,
  // 0x93 gives 0x90 and 3 bytes.
  const guint8 kind = status & 0xF0;
  return kind == 0xC0 || kind == 0xD0 ? 2 : 3;
}

// Turns a time on the qzr_clock_ns() scale into the pipeline's running time. Without a clock the
// result is GST_CLOCK_TIME_NONE, so callers check validity before comparing it.
GstClockTime running_time_at(GstQzMidiSrc* self, std::int64_t system_ns) {
  GstClock* clock = gst_element_get_clock(GST_ELEMENT(self));
  if (clock == nullptr) return GST_CLOCK_TIME_NONE;
  const GstClockTime t = qz::gst::running_time_of(qz::gst::clock_time_of(clock, nullptr, system_ns),
                                                  gst_element_get_base_time(GST_ELEMENT(self)));
  // gst_element_get_clock() returned a reference of our own, which has to be given back.
  gst_object_unref(clock);
  return t;
}

// Needs a placed `time` that belongs to the event's owner; take_events() checks both first. The
// caller owns the returned buffer.
GstBuffer* event_buffer(GstQzMidiSrc* self, const qzr_midi_event& e, const StreamTime& time) {
  MidiSource& s = *self->s;
  const guint8 bytes[3] = {e.status, e.data1, e.data2};
  const std::size_t size = message_size(e.status);
  // Copies the bytes, since the array lives only on this stack frame.
  GstBuffer* buffer = gst_buffer_new_memdup(bytes, size);
  const GstClockTime pts = running_time_at(self, time.time_of_frame(e.position));
  GST_BUFFER_PTS(buffer) = pts;
  GST_BUFFER_DTS(buffer) = pts;
  GST_BUFFER_OFFSET(buffer) = e.position;
  GstCustomMeta* meta = gst_buffer_add_custom_meta(buffer, QZ_MIDI_PORT_META);
  gst_structure_set(gst_custom_meta_get_structure(meta), "port", G_TYPE_INT, static_cast<gint>(e.port), nullptr);
  if (s.discont) GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DISCONT);
  s.discont = false;
  // The validity test matters because GST_CLOCK_TIME_NONE is the largest value: stored here, it
  // would win every later comparison. Events are not raised to last_pts themselves; they keep the
  // time of their frame.
  if (GST_CLOCK_TIME_IS_VALID(pts) && pts > s.last_pts) s.last_pts = pts;
  GST_LOG_OBJECT(self, "port %u: %02x %02x %02x at frame %" G_GUINT64_FORMAT " of 0x%016" G_GINT64_MODIFIER
                       "x, %" GST_TIME_FORMAT,
                 e.port, e.status, e.data1, e.data2, e.position, e.owner, GST_TIME_ARGS(pts));
  return buffer;
}

// Reads the audio ring (dropping the frames) to follow the owner and keep
// its stream placed; false on a region error (posted).
bool follow_audio(GstQzMidiSrc* self, std::int64_t* now_ns) {
  MidiSource& s = *self->s;
  // Reads until the ring is empty, so the position used for ticks is the newest one seen. `now_ns`
  // is taken again after each read and ends as the time of the last.
  for (;;) {
    qzr_audio_read r{};
    const qzr_status status = qzr_audio_reader_read(s.audio, s.scratch.data(), s.scratch.size(), &r);
    *now_ns = qzr_clock_ns();
    if (status != QZR_OK) {
      GST_ELEMENT_ERROR(self, RESOURCE, READ, ("Cannot read the Quazelle audio region."),
                        ("%s", qzr_status_message(status)));
      return false;
    }
    // The old clock moves to `previous` before `current` restarts, so events of the old owner that
    // are still to be read can be timed by the stream they came from.
    if (r.owner_changed != 0) {
      GST_INFO_OBJECT(self, "the audio owner changed to 0x%016" G_GINT64_MODIFIER "x", r.owner);
      qzr_audio_header h{};
      if (qzr_audio_header_snapshot(s.regions, &h) != QZR_OK) h.sample_rate = 0;
      s.previous = s.current;
      s.current.restart(r.owner, h.sample_rate);
      s.blocks.restart();
      // Makes the next refresh_estimate() ask for an estimate at once instead of waiting out the
      // interval.
      s.last_estimate_ns = 0;
      s.discont = true;
      continue;
    }
    if (r.frames == 0) return true;
    // Reached with frames in hand while the stream's rate is still unknown, for example when the
    // header could not be read as the owner changed. The header is tried again here.
    if (s.current.owner() != r.owner || s.current.nominal_rate() == 0) {
      qzr_audio_header h{};
      if (qzr_audio_header_snapshot(s.regions, &h) != QZR_OK) h.sample_rate = 0;
      // Frames cannot be turned into time without a rate, so this batch is dropped and the next
      // read tries again.
      if (h.sample_rate <= 0) continue;
      // When only the rate was missing, the owner is the same and `previous` must stay the owner
      // before it.
      if (s.current.owner() != r.owner) s.previous = s.current;
      s.current.restart(r.owner, h.sample_rate);
      GST_DEBUG_OBJECT(self, "following owner 0x%016" G_GINT64_MODIFIER "x at %" G_GINT64_FORMAT " Hz", r.owner,
                       h.sample_rate);
    }
    s.current.note_read(r.first_frame + r.frames, *now_ns, r.frames < s.scratch.size());
    if (r.frames < s.scratch.size()) {
      if (s.blocks.note_caught_up(r.first_frame + r.frames)) {
        // query() reads this field from other threads. A block of 512 frames at 48000 Hz becomes
        // 512 / 48000 s, rounded to 10666667 ns.
        GST_OBJECT_LOCK(self);
        s.producer_block = gst_util_uint64_scale_int_round(s.blocks.frames(), GST_SECOND,
                                                           static_cast<gint>(s.current.nominal_rate()));
        GST_OBJECT_UNLOCK(self);
        // Posted after the lock is released, because posting takes the element's object lock
        // itself. The message tells the pipeline to ask for the latency again.
        gst_element_post_message(GST_ELEMENT(self), gst_message_new_latency(GST_OBJECT(self)));
      }
      return true;
    }
  }
}

void refresh_estimate(MidiSource& s, std::int64_t now_ns) {
  // Without an owner there is no stream to refine, and last_estimate_ns is left alone so that the
  // first owner is not kept waiting.
  if (s.current.owner() == 0) return;
  if (now_ns - s.last_estimate_ns < qz::gst::kEstimateEveryNs) return;
  s.last_estimate_ns = now_ns;
  qzr_audio_clock clock{};
  if (qzr_audio_reader_clock(s.audio, &clock) == QZR_OK) s.current.take_estimate(clock);
}

// Stamps the events whose stream is placed, in order; false on a region
// error (posted).
bool take_events(GstQzMidiSrc* self) {
  MidiSource& s = *self->s;
  // The port is copied once per call. A change applies to events read from then on; those already
  // in `unplaced` passed the earlier filter and stay.
  GST_OBJECT_LOCK(self);
  const guint port = s.port;
  GST_OBJECT_UNLOCK(self);
  for (;;) {
    qzr_midi_read r{};
    const qzr_status status = qzr_midi_reader_read(s.midi, s.events.data(), s.events.size(), qzr_tick_ms(), &r);
    if (status != QZR_OK) {
      GST_ELEMENT_ERROR(self, RESOURCE, READ, ("Cannot read the Quazelle MIDI region."),
                        ("%s", qzr_status_message(status)));
      return false;
    }
    if (r.overwritten != 0 || r.skipped != 0) {
      GST_WARNING_OBJECT(self, "%" G_GUINT64_FORMAT " events lost to the ring, %" G_GUINT64_FORMAT " slots skipped",
                         r.overwritten, r.skipped);
      s.discont = true;
    }
    for (std::size_t i = 0; i < r.events; ++i) {
      if (port == kAllPorts || s.events[i].port == port) s.unplaced.push_back(s.events[i]);
    }
    if (r.events < s.events.size()) break;
  }
  // Served strictly from the front: an event that must wait holds back those behind it, so
  // messages leave in the order they arrived.
  while (!s.unplaced.empty()) {
    const qzr_midi_event& e = s.unplaced.front();
    // The current owner is tried first, then the one before it, so a late event is timed by its
    // own stream's clock.
    const StreamTime* time = e.owner == s.current.owner()    ? &s.current
                             : e.owner == s.previous.owner() ? &s.previous
                                                             : nullptr;
    // The test for owner 0 is needed because a clock restarted without an owner also reports 0,
    // and an event with owner 0 would match it.
    if (time == nullptr || time->owner() == 0 || time->nominal_rate() == 0) {
      GST_DEBUG_OBJECT(self, "dropped an event of owner 0x%016" G_GINT64_MODIFIER "x, whose stream is not followed",
                       e.owner);
      s.unplaced.pop_front();
      continue;
    }
    if (!time->placed()) break;  // the first polls of its stream are still to come
    s.ready.push_back(event_buffer(self, e, *time));
    s.unplaced.pop_front();
  }
  return true;
}

// Returns one buffer per call. Queued events go out first; only when none are left does it read
// audio, then MIDI, and then push a tick or sleep for one poll.
GstFlowReturn create(GstPushSrc* push, GstBuffer** out) {
  auto* self = GST_QZ_MIDI_SRC(push);
  MidiSource& s = *self->s;
  // The readers are started here, on the streaming thread, so the reading position is that of the
  // first create() call and not of start().
  if (s.restart) {
    s.restart = false;
    clear_ready(s);
    qzr_audio_reader_start(s.audio);
    qzr_midi_reader_start(s.midi);
    s.previous.restart(0, 0);
    // The owner there now, if any, is followed from here on.
    qzr_audio_header h{};
    const std::uint64_t owner = qzr_audio_reader_owner(s.audio);
    // A rate of 0 marks the stream as unknown; follow_audio() fills it in when frames arrive.
    if (owner == 0 || qzr_audio_header_snapshot(s.regions, &h) != QZR_OK) h.sample_rate = 0;
    s.current.restart(owner, h.sample_rate);
    s.blocks.restart();
    s.waiting_logged = false;
    s.discont = true;
    // Counts as a push, so the first tick comes a full interval after the restart.
    s.last_push_ns = qzr_clock_ns();
  }
  for (;;) {
    // Checked before the queue, so a flush gets through even while buffers are waiting; they
    // remain queued.
    if (s.wake.unlocked()) return GST_FLOW_FLUSHING;
    if (!s.ready.empty()) {
      *out = s.ready.front();
      s.ready.pop_front();
      s.last_push_ns = qzr_clock_ns();
      return GST_FLOW_OK;
    }
    std::int64_t now_ns = 0;
    // The audio first: every event read after it was posted at or after
    // the frames it has seen, so a tick stamped by them comes before it.
    if (!follow_audio(self, &now_ns)) return GST_FLOW_ERROR;
    refresh_estimate(s, now_ns);
    if (!take_events(self)) return GST_FLOW_ERROR;
    // Goes back to the top, where the first of them is returned; the others follow on later calls
    // without another read.
    if (!s.ready.empty()) continue;
    if (s.current.owner() == 0 && !s.waiting_logged) {
      GST_DEBUG_OBJECT(self, "waiting for a qzmain~ owner: MIDI is stamped with its audio frames");
      s.waiting_logged = true;
    }
    if (s.current.owner() != 0) s.waiting_logged = false;
    GST_OBJECT_LOCK(self);
    const guint tick_ms = s.tick_ms;
    GST_OBJECT_UNLOCK(self);
    // The interval runs from the last push of either kind, so a steady flow of events suppresses
    // ticks. With 10 ms, a tick is due once 10,000,000 ns have passed. An unplaced stream sends
    // none, having no time to stamp.
    if (tick_ms != 0 && s.current.placed() && now_ns - s.last_push_ns >= std::int64_t{tick_ms} * 1'000'000) {
      GstClockTime pts = running_time_at(self, s.current.time_of_frame(qzr_audio_reader_position(s.audio)));
      // If the last event was stamped 2.000 s and the audio position gives 1.998 s, the tick goes
      // out at 2.000 s.
      if (GST_CLOCK_TIME_IS_VALID(pts) && pts < s.last_pts) pts = s.last_pts;
      if (GST_CLOCK_TIME_IS_VALID(pts)) s.last_pts = pts;
      GstBuffer* tick = gst_buffer_new_memdup(&kMidiTick, 1);
      GST_BUFFER_PTS(tick) = pts;
      GST_BUFFER_DTS(tick) = pts;
      if (s.discont) GST_BUFFER_FLAG_SET(tick, GST_BUFFER_FLAG_DISCONT);
      s.discont = false;
      s.last_push_ns = now_ns;
      *out = tick;
      return GST_FLOW_OK;
    }
    // A false return means unlock() ended the wait; otherwise the loop polls both readers again.
    if (!s.wake.wait(qz::gst::kPollInterval)) return GST_FLOW_FLUSHING;
  }
}

// The readers were made on the regions, so they go first and the regions last.
void close_readers(MidiSource& s) {
  qzr_midi_reader_destroy(s.midi);
  s.midi = nullptr;
  qzr_audio_reader_destroy(s.audio);
  s.audio = nullptr;
  qzr_regions_close(s.regions);
  s.regions = nullptr;
}

gboolean start(GstBaseSrc* base) {
  auto* self = GST_QZ_MIDI_SRC(base);
  MidiSource& s = *self->s;
  char detail[256] = "";
  if (qzr_regions_open(QZR_CREATE_OR_OPEN, &s.regions, detail, sizeof(detail)) != QZR_OK) {
    GST_ELEMENT_ERROR(self, RESOURCE, OPEN_READ_WRITE, ("Cannot open the Quazelle bridge regions."), ("%s", detail));
    return FALSE;
  }
  std::string why;
  if (qzr_audio_reader_create(s.regions, &s.audio) != QZR_OK || qzr_midi_reader_create(s.regions, &s.midi) != QZR_OK ||
      !s.keeper.start(s.regions, &why)) {
    // `why` is filled by the keeper alone; if it is empty, one of the two readers failed.
    GST_ELEMENT_ERROR(self, RESOURCE, OPEN_READ_WRITE, ("Cannot open capture on the Quazelle regions."),
                      ("%s", why.empty() ? "a reader cannot be made" : why.c_str()));
    // The base class does not call stop() after a failed start(), so what was opened is released
    // here.
    close_readers(s);
    return FALSE;
  }
  qzr_audio_clock clock{};
  qzr_audio_reader_clock(s.audio, &clock);
  s.restart = true;
  return TRUE;
}

gboolean stop(GstBaseSrc* base) {
  MidiSource& s = *GST_QZ_MIDI_SRC(base)->s;
  // The keeper was started on the regions and has to end before they are closed.
  s.keeper.stop();
  clear_ready(s);
  close_readers(s);
  return TRUE;
}

// Called from another thread to get create() out of its wait. The state lasts until unlock_stop(),
// so a create() that begins in between returns FLUSHING as well.
gboolean unlock(GstBaseSrc* base) {
  GST_QZ_MIDI_SRC(base)->s->wake.unlock();
  return TRUE;
}

gboolean unlock_stop(GstBaseSrc* base) {
  GST_QZ_MIDI_SRC(base)->s->wake.unlock_stop();
  return TRUE;
}

gboolean query(GstBaseSrc* base, GstQuery* q) {
  auto* self = GST_QZ_MIDI_SRC(base);
  if (GST_QUERY_TYPE(q) != GST_QUERY_LATENCY) return GST_BASE_SRC_CLASS(gst_qz_midi_src_parent_class)->query(base, q);
  GST_OBJECT_LOCK(self);
  // An event is stamped with the frame the producer writes next, which is
  // published a block later; it is read within a poll.
  const GstClockTime min = self->s->producer_block + qz::gst::kPollLatencyNs;
  GST_OBJECT_UNLOCK(self);
  // Live, with no upper limit on the latency.
  gst_query_set_latency(q, TRUE, min, GST_CLOCK_TIME_NONE);
  return TRUE;
}

GstStateChangeReturn change_state(GstElement* element, GstStateChange transition) {
  auto* self = GST_QZ_MIDI_SRC(element);
  const GstStateChangeReturn result =
      GST_ELEMENT_CLASS(gst_qz_midi_src_parent_class)->change_state(element, transition);
  // The next create() then drops what was queued before the pause and starts both readers afresh.
  if (transition == GST_STATE_CHANGE_PLAYING_TO_PAUSED) self->s->restart = true;
  return result;
}

void set_property(GObject* object, guint id, const GValue* value, GParamSpec* pspec) {
  auto* self = GST_QZ_MIDI_SRC(object);
  // The streaming thread copies these values under the same lock on its passes, so a change while
  // playing takes effect without a restart.
  GST_OBJECT_LOCK(self);
  switch (id) {
    case PROP_PORT:
      self->s->port = g_value_get_uint(value);
      break;
    case PROP_TICK_INTERVAL:
      self->s->tick_ms = g_value_get_uint(value);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
      break;
  }
  GST_OBJECT_UNLOCK(self);
}

void get_property(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
  auto* self = GST_QZ_MIDI_SRC(object);
  GST_OBJECT_LOCK(self);
  switch (id) {
    case PROP_PORT:
      g_value_set_uint(value, self->s->port);
      break;
    case PROP_TICK_INTERVAL:
      g_value_set_uint(value, self->s->tick_ms);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
      break;
  }
  GST_OBJECT_UNLOCK(self);
}

void finalize(GObject* object) {
  auto* self = GST_QZ_MIDI_SRC(object);
  delete self->s;
  self->s = nullptr;
  // The parent's finalize frees the instance itself, so it comes last.
  G_OBJECT_CLASS(gst_qz_midi_src_parent_class)->finalize(object);
}

}  // namespace

static void gst_qz_midi_src_class_init(GstQzMidiSrcClass* klass) {
  auto* object_class = G_OBJECT_CLASS(klass);
  auto* element_class = GST_ELEMENT_CLASS(klass);
  auto* base_class = GST_BASE_SRC_CLASS(klass);
  object_class->set_property = set_property;
  object_class->get_property = get_property;
  object_class->finalize = finalize;

  // MUTABLE_PLAYING holds because both values are read again while streaming, not just in start().
  const auto flags = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_PLAYING);
  g_object_class_install_property(
      object_class, PROP_PORT,
      g_param_spec_uint("port", "Port", "The qzmidi port whose messages to push (1 to 8), or 0 for all of them", 0,
                        kMaxPort, kAllPorts, flags));
  g_object_class_install_property(
      object_class, PROP_TICK_INTERVAL,
      g_param_spec_uint("tick-interval", "Tick interval",
                        "Between messages, push a MIDI tick (0xF9) this often, so that a synthesizer downstream "
                        "renders on (ms; 0 pushes messages only)",
                        0, kMaxTickMs, kDefaultTickMs, flags));

  static const gchar* no_tags[] = {nullptr};
  // Has to be registered before event_buffer() can add the meta by name; class init runs before
  // the first instance exists.
  gst_meta_register_custom(QZ_MIDI_PORT_META, no_tags, nullptr, nullptr, nullptr);

  gst_element_class_add_static_pad_template(element_class, &src_template);
  gst_element_class_set_static_metadata(
      element_class, "Quazelle MIDI source", "Source/Audio",
      "Live MIDI channel messages from a Max patch's qzmidi objects (the Quazelle MIDI region), one message a buffer, "
      "stamped with the time of the audio frame where each arrived (as qzaudiosrc stamps that frame); the port in a "
      "\"" QZ_MIDI_PORT_META "\" buffer meta (field \"port\"). Needs a running qzmain~. Honours QZ_SESSION.",
      "Quazelle developers");
  element_class->change_state = change_state;
  base_class->start = start;
  base_class->stop = stop;
  base_class->unlock = unlock;
  base_class->unlock_stop = unlock_stop;
  base_class->query = query;
  GST_PUSH_SRC_CLASS(klass)->create = create;
}

static void gst_qz_midi_src_init(GstQzMidiSrc* self) {
  self->s = new MidiSource();
  // A live source produces only in PLAYING, so create() is not asked for preroll data in PAUSED.
  gst_base_src_set_live(GST_BASE_SRC(self), TRUE);
  gst_base_src_set_format(GST_BASE_SRC(self), GST_FORMAT_TIME);
  // Buffers already carry the time of their audio frame; the base class must not stamp them by
  // when they were pushed.
  gst_base_src_set_do_timestamp(GST_BASE_SRC(self), FALSE);
}
