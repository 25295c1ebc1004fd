// qzaudiosrc: a GstPushSrc over the reader library's audio reader.
//
// The streaming thread polls the ring and cuts what it reads into buffers of
// `blocksize` frames, each stamped with the time the producer published its
// first frame (stream_time.h). Capture is kept open from a thread of its own
// (capture_keeper.h), so that a stalled pipeline loses frames to the ring
// rather than having them never written; frames lost so are pushed as
// silence in their place, with DISCONT, so that the timeline goes on as
// qzcapture's files keep it. A new owner starts a new stream at its frame 0:
// the buffer before it is pushed short, the next one is marked DISCONT, and
// offsets count that stream's frames.
#include "gst/qzaudiosrc.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gst/audio/audio.h>
#include <quazelle/reader.h>

#include "gst/capture_keeper.h"
#include "gst/poll_wake.h"
#include "gst/quazelle_debug.h"
#include "gst/stream_time.h"

namespace {

using qz::gst::CaptureKeeper;
using qz::gst::DeviceClock;
using qz::gst::StreamTime;

constexpr guint kDefaultTimeoutMs = 10000;
constexpr guint kMaxTimeoutMs = 3600000;
constexpr guint kDefaultBlocksize = 1024;
constexpr guint kMaxBlocksize = 65536;
// The rates a region's owner can state (as qzcapture judges them): outside
// them the region is damaged or another program's.
constexpr gint kMinRate = 1;
constexpr gint kMaxRate = 768000;
// The header (the owner's rate, whether it is alive) is looked at this often
// while frames arrive, and at every poll that finds none.
constexpr std::int64_t kHeaderEveryNs = 50'000'000;
// Frames a reader may lag and still find whole (the ring less the margin
// kept for the block being written): what downstream may hold at most.
constexpr guint64 kSafeLagFrames = 0x80000 - 0x10000;
// Before a region states its rate, the latency is stated at this one.
constexpr gint kAssumedRate = 48000;
// At an EOS sent to the pipeline, the stream ends with the frame published at
// that moment: the element waits this long at most for it to come.
constexpr std::int64_t kEosWaitNs = 200'000'000;

struct Stats {
  guint64 frames = 0;
  guint64 lost = 0;
  guint64 owner_changes = 0;
  double ppm = 0;
  bool ppm_valid = false;
};

// Everything of one element that is C++: its properties, its stream state
// and the wake-up of a poll.
struct AudioSource {
  // Properties, under the object lock.
  guint timeout_ms = kDefaultTimeoutMs;
  guint blocksize = kDefaultBlocksize;
  bool provide_clock = false;
  Stats stats;                  // under the object lock
  gint latency_rate = 0;        // under the object lock: the negotiated rate
  guint64 producer_block = 0;   // under the object lock: 0 unknown

  // Resources from start() to stop().
  qzr_regions* regions = nullptr;
  qzr_audio_reader* reader = nullptr;
  CaptureKeeper keeper;
  std::unique_ptr<DeviceClock> device = std::make_unique<DeviceClock>();

  // The stream, touched by the streaming thread only (and start/stop).
  bool restart = true;           // the reader starts from now at the next create
  std::uint64_t owner = 0;       // the owner followed; 0 none
  bool followed_any = false;     // since start(): a later owner is a change
  // The caps' rate (0 none yet): set by the streaming thread, read by caps
  // queries from any thread.
  std::atomic<gint> rate{0};
  StreamTime time;
  std::vector<qzr_frame> block;  // the buffer being filled
  std::size_t filled = 0;
  std::uint64_t block_first = 0;  // stream frame of block[0]
  bool block_discont = true;
  std::uint64_t silence = 0;      // lost frames still to put into blocks
  std::vector<qzr_frame> held;    // frames read after them
  std::size_t held_used = 0;
  bool stream_ended = false;      // the owner or rate changed: push what is filled, short
  std::int64_t pending_rate = 0;  // the caps to set before the next frames
  std::int64_t last_estimate_ns = 0;
  std::int64_t last_header_ns = 0;
  std::uint64_t waiting_since_ms = 0;  // when the last live owner was seen
  bool waiting_logged = false;
  qz::gst::BlockTracker blocks;

  qz::gst::PollWake wake;  // unlock() cuts a poll short
  // When an EOS was sent to the element while playing (qzr_clock_ns; 0 none).
  std::atomic<std::int64_t> eos_at_ns{0};
};

enum {
  PROP_0,
  PROP_TIMEOUT,
  PROP_BLOCKSIZE,
  PROP_PROVIDE_CLOCK,
  PROP_STATS,
};

}  // namespace

struct _GstQzAudioSrc {
  GstPushSrc parent;
  AudioSource* s;
};

G_DEFINE_TYPE(GstQzAudioSrc, gst_qz_audio_src, GST_TYPE_PUSH_SRC)

namespace {

GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("audio/x-raw, format = (string) F32LE, layout = (string) interleaved, "
                    "rate = (int) [ 1, 768000 ], channels = (int) 2, channel-mask = (bitmask) 0x3"));

GstCaps* caps_of_rate(gint rate) {
  return gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, "F32LE", "layout", G_TYPE_STRING, "interleaved",
                             "rate", G_TYPE_INT, rate, "channels", G_TYPE_INT, 2, "channel-mask", GST_TYPE_BITMASK,
                             static_cast<guint64>(0x3), nullptr);
}

GstClockTime frames_to_time(guint64 frames, gint rate) {
  return gst_util_uint64_scale_int_round(frames, GST_SECOND, rate);
}

void post_stats_changed(GstQzAudioSrc* self) { g_object_notify(G_OBJECT(self), "stats"); }

// The rate the region's header states for its live owner, or 0.
bool header_of(GstQzAudioSrc* self, qzr_audio_header* header) {
  const qzr_status status = qzr_audio_header_snapshot(self->s->regions, header);
  if (status == QZR_OK) return true;
  GST_ELEMENT_ERROR(self, RESOURCE, READ, ("Cannot read the Quazelle audio region."),
                    ("%s", qzr_status_message(status)));
  return false;
}

// Sets the caps of a stream at `rate`; false (an error posted) when the
// rate is not one an owner writes or downstream refuses it.
bool negotiate_rate(GstQzAudioSrc* self, std::int64_t rate, GstFlowReturn* flow) {
  AudioSource& s = *self->s;
  if (rate < kMinRate || rate > kMaxRate) {
    GST_ELEMENT_ERROR(self, STREAM, FORMAT, ("Bad Quazelle audio region: the owner states a sample rate of %" G_GINT64_FORMAT
                                             " Hz, outside %d to %d Hz. Is another program writing the region?",
                                             rate, kMinRate, kMaxRate),
                      (nullptr));
    *flow = GST_FLOW_ERROR;
    return false;
  }
  if (rate == s.rate) return true;
  GST_INFO_OBJECT(self, "the owner's stream is at %" G_GINT64_FORMAT " Hz (was %d): setting caps", rate, s.rate.load());
  GstCaps* caps = caps_of_rate(static_cast<gint>(rate));
  const gboolean ok = gst_base_src_set_caps(GST_BASE_SRC(self), caps);
  gst_caps_unref(caps);
  if (!ok) {
    GST_ELEMENT_ERROR(self, CORE, NEGOTIATION,
                      ("The Quazelle audio stream changed to %" G_GINT64_FORMAT " Hz, which downstream refuses.", rate),
                      ("put audioresample after qzaudiosrc to keep one rate downstream"));
    *flow = GST_FLOW_NOT_NEGOTIATED;
    return false;
  }
  s.rate = static_cast<gint>(rate);
  GST_OBJECT_LOCK(self);
  s.latency_rate = s.rate.load();
  GST_OBJECT_UNLOCK(self);
  gst_element_post_message(GST_ELEMENT(self), gst_message_new_latency(GST_OBJECT(self)));
  return true;
}

// Starts following `owner`'s stream (at frame `first`) at `rate`.
void follow(AudioSource& s, std::uint64_t owner, std::int64_t rate, std::uint64_t first) {
  s.owner = owner;
  s.time.restart(owner, rate);
  s.block_first = first;
  s.filled = 0;
  s.silence = 0;
  s.held.clear();
  s.held_used = 0;
  s.block_discont = true;
  s.last_estimate_ns = 0;
  s.blocks.restart();
}

// The producer's block changes the latency.
void note_caught_up(GstQzAudioSrc* self, std::uint64_t end) {
  AudioSource& s = *self->s;
  if (!s.blocks.note_caught_up(end)) return;
  GST_OBJECT_LOCK(self);
  s.producer_block = s.blocks.frames();
  GST_OBJECT_UNLOCK(self);
  GST_DEBUG_OBJECT(self, "the producer's block is %" G_GUINT64_FORMAT " frames", s.blocks.frames());
  gst_element_post_message(GST_ELEMENT(self), gst_message_new_latency(GST_OBJECT(self)));
}

// Moves lost frames (as silence) and held frames into the block.
void fill_block(AudioSource& s, std::size_t want) {
  while (s.filled < want && s.silence > 0) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(s.silence, want - s.filled));
    std::fill_n(s.block.begin() + static_cast<std::ptrdiff_t>(s.filled), n, qzr_frame{0.0F, 0.0F});
    s.filled += n;
    s.silence -= n;
  }
  if (s.silence == 0 && s.held_used < s.held.size()) {
    const std::size_t n = std::min(s.held.size() - s.held_used, want - s.filled);
    std::copy_n(s.held.begin() + static_cast<std::ptrdiff_t>(s.held_used), n,
                s.block.begin() + static_cast<std::ptrdiff_t>(s.filled));
    s.filled += n;
    s.held_used += n;
    if (s.held_used == s.held.size()) {
      s.held.clear();
      s.held_used = 0;
    }
  }
}

// The block's frames as a buffer, stamped, and the block emptied.
GstBuffer* take_block(GstQzAudioSrc* self) {
  AudioSource& s = *self->s;
  const std::size_t frames = s.filled;
  GstBuffer* buffer = gst_buffer_new_allocate(nullptr, frames * sizeof(qzr_frame), nullptr);
  gst_buffer_fill(buffer, 0, s.block.data(), frames * sizeof(qzr_frame));
  GstClock* clock = gst_element_get_clock(GST_ELEMENT(self));
  const GstClockTime base = gst_element_get_base_time(GST_ELEMENT(self));
  const GstClockTime pts =
      clock == nullptr ? GST_CLOCK_TIME_NONE
                       : qz::gst::running_time_of(
                             qz::gst::clock_time_of(clock, s.device.get(), s.time.time_of_frame(s.block_first)), base);
  if (clock != nullptr) gst_object_unref(clock);
  GST_BUFFER_PTS(buffer) = pts;
  GST_BUFFER_DTS(buffer) = pts;
  GST_BUFFER_DURATION(buffer) = frames_to_time(frames, s.rate.load());
  GST_BUFFER_OFFSET(buffer) = s.block_first;
  GST_BUFFER_OFFSET_END(buffer) = s.block_first + frames;
  if (s.block_discont) GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DISCONT);
  GST_LOG_OBJECT(self, "buffer of %zu frames from stream frame %" G_GUINT64_FORMAT " at %" GST_TIME_FORMAT "%s", frames,
                 s.block_first, GST_TIME_ARGS(pts), s.block_discont ? " (discont)" : "");
  s.block_first += frames;
  s.filled = 0;
  s.block_discont = false;
  return buffer;
}

void refresh_estimate(GstQzAudioSrc* self, std::int64_t now_ns) {
  AudioSource& s = *self->s;
  if (now_ns - s.last_estimate_ns < qz::gst::kEstimateEveryNs) return;
  s.last_estimate_ns = now_ns;
  qzr_audio_clock clock{};
  if (qzr_audio_reader_clock(s.reader, &clock) != QZR_OK) return;
  const bool was = s.time.estimated();
  s.time.take_estimate(clock);
  GST_LOG_OBJECT(self, "estimate%s: %+.2f ppm (+/- %.2f) over %.2f s, the newest frame's time +/- %.0f ns%s",
                 clock.valid == 0 ? " (not valid yet)" : "", clock.ppm, clock.ppm_uncertainty, clock.span_seconds,
                 clock.time_uncertainty_ns,
                 s.time.estimated() && s.time.estimate().anchor_frame == clock.anchor_frame ? " (taken)" : "");
  if (!s.time.estimated()) return;
  // The estimate taken, which may be an earlier one than this.
  const qzr_audio_clock& taken = s.time.estimate();
  if (!was) {
    GST_DEBUG_OBJECT(self, "the audio clock estimate is taken: %+.1f ppm (+/- %.1f) over %.2f s, the newest frame's "
                     "time +/- %.0f ns",
                     taken.ppm, taken.ppm_uncertainty, taken.span_seconds, taken.time_uncertainty_ns);
  }
  s.device->follow(taken.ppm, now_ns);
  GST_OBJECT_LOCK(self);
  s.stats.ppm = taken.ppm;
  s.stats.ppm_valid = true;
  GST_OBJECT_UNLOCK(self);
}

// Waiting for a live owner: false with an error once `timeout` has passed.
bool still_waiting_ok(GstQzAudioSrc* self, std::uint64_t now_ms, GstFlowReturn* flow) {
  AudioSource& s = *self->s;
  GST_OBJECT_LOCK(self);
  const guint timeout = s.timeout_ms;
  GST_OBJECT_UNLOCK(self);
  if (!s.waiting_logged) {
    GST_DEBUG_OBJECT(self, "waiting for a live qzmain~ owner of the audio region (giving up after %u ms)", timeout);
    s.waiting_logged = true;
  }
  if (timeout == 0 || now_ms - s.waiting_since_ms < timeout) return true;
  GST_ELEMENT_ERROR(self, RESOURCE, NOT_FOUND,
                    ("No Quazelle audio owner within %u ms: is a patch with qzmain~ running with audio on?", timeout),
                    ("no live qzmain~ owner in the audio region (QZ_SESSION: %s); the timeout property sets the wait",
                     g_getenv("QZ_SESSION") != nullptr ? g_getenv("QZ_SESSION") : "unset"));
  *flow = GST_FLOW_ERROR;
  return false;
}

// Looks at the header: the followed owner's rate (a change renegotiates),
// and whether a live owner is there at all. False with *flow set to stop.
bool check_header(GstQzAudioSrc* self, std::uint64_t now_ms, GstFlowReturn* flow) {
  AudioSource& s = *self->s;
  qzr_audio_header h{};
  if (!header_of(self, &h)) {
    *flow = GST_FLOW_ERROR;
    return false;
  }
  const bool live = qzr_owner_is_live(&h, now_ms) != 0 && h.owner_token == s.owner && s.owner != 0;
  if (!live) return still_waiting_ok(self, now_ms, flow);
  if (s.waiting_logged) GST_DEBUG_OBJECT(self, "the owner 0x%016" G_GINT64_MODIFIER "x is live", h.owner_token);
  s.waiting_since_ms = now_ms;
  s.waiting_logged = false;
  if (h.sample_rate != s.rate && h.consistent != 0 && s.pending_rate == 0) {
    // The same stream goes on at another pace: what is filled is of the old
    // rate and goes out short; then the caps change and the estimate starts
    // again, the frames keeping their numbers.
    s.pending_rate = h.sample_rate;
    s.stream_ended = s.filled > 0;
  }
  return true;
}

GstFlowReturn create(GstPushSrc* push, GstBuffer** out) {
  auto* self = GST_QZ_AUDIO_SRC(push);
  AudioSource& s = *self->s;
  GST_OBJECT_LOCK(self);
  std::size_t want = s.blocksize;
  GST_OBJECT_UNLOCK(self);
  if (s.block.size() < want) s.block.resize(want);
  GstFlowReturn flow = GST_FLOW_OK;

  if (s.restart) {
    // Frames published before now (while paused, or before playing) are not
    // this pipeline's: the reader starts at the current write index.
    s.restart = false;
    qzr_audio_reader_start(s.reader);
    follow(s, 0, 0, 0);
    s.waiting_since_ms = qzr_tick_ms();
    s.waiting_logged = false;
    const std::uint64_t owner = qzr_audio_reader_owner(s.reader);
    qzr_audio_header h{};
    if (!header_of(self, &h)) return GST_FLOW_ERROR;
    // An owner whose heartbeat is stale may yet come back with the same
    // stream; the wait for it to be live is the one of check_header.
    if (owner != 0) {
      s.followed_any = true;
      if (!negotiate_rate(self, h.sample_rate, &flow)) return flow;
      follow(s, owner, h.sample_rate, qzr_audio_reader_position(s.reader));
      GST_DEBUG_OBJECT(self, "following owner 0x%016" G_GINT64_MODIFIER "x from frame %" G_GUINT64_FORMAT " at %d Hz",
                       owner, s.block_first, s.rate.load());
    }
    s.last_header_ns = qzr_clock_ns();
  }

  for (;;) {
    if (s.wake.unlocked()) return GST_FLOW_FLUSHING;
    const std::int64_t eos_at = s.eos_at_ns.load();
    if (eos_at != 0) {
      // The stream ends at the frame published when EOS came, so that it
      // ends with the other live sources of the pipeline (a camera's last
      // frame is the one of that moment): the frames up to it are pushed,
      // those after it are not.
      const std::uint64_t end = s.time.placed() ? s.time.frame_at(eos_at) : s.block_first + s.filled;
      const bool waited_enough = qzr_clock_ns() - eos_at >= kEosWaitNs || s.owner == 0;
      const std::uint64_t have = s.block_first + s.filled;
      if (have >= end || waited_enough) {
        if (have > end && end >= s.block_first) s.filled = static_cast<std::size_t>(end - s.block_first);
        s.silence = 0;
        s.held.clear();
        s.held_used = 0;
        if (s.filled > 0) {
          *out = take_block(self);
          return GST_FLOW_OK;
        }
        GST_DEBUG_OBJECT(self, "EOS: the stream ends at frame %" G_GUINT64_FORMAT, s.block_first);
        s.eos_at_ns.store(0);
        return GST_FLOW_EOS;
      }
      if (end - s.block_first < want) want = static_cast<std::size_t>(end - s.block_first);
    }
    if (s.stream_ended) {
      s.stream_ended = false;
      if (s.filled > 0) {
        *out = take_block(self);
        return GST_FLOW_OK;
      }
      continue;
    }
    fill_block(s, want);
    if (s.filled >= want) {
      *out = take_block(self);
      return GST_FLOW_OK;
    }

    qzr_audio_read r{};
    const std::size_t capacity = want - s.filled;
    const qzr_status status = qzr_audio_reader_read(s.reader, s.block.data() + s.filled, capacity, &r);
    const std::int64_t now_ns = qzr_clock_ns();
    const std::uint64_t now_ms = qzr_tick_ms();
    if (status != QZR_OK) {
      GST_ELEMENT_ERROR(self, RESOURCE, READ, ("Cannot read the Quazelle audio region."),
                        ("%s", qzr_status_message(status)));
      return GST_FLOW_ERROR;
    }
    if (r.owner_changed != 0) {
      GST_INFO_OBJECT(self, "the audio owner changed to 0x%016" G_GINT64_MODIFIER "x%s", r.owner,
                      r.owner == 0 ? " (released: waiting for another)" : "");
      if (r.owner != 0 && s.followed_any) {
        GST_OBJECT_LOCK(self);
        ++s.stats.owner_changes;
        GST_OBJECT_UNLOCK(self);
        post_stats_changed(self);
      }
      if (r.owner != 0) s.followed_any = true;
      // What was filled of the old stream goes out short; the new stream
      // starts in a buffer of its own.
      GstBuffer* partial = s.filled > 0 ? take_block(self) : nullptr;
      std::int64_t rate = 0;
      if (r.owner != 0) {
        qzr_audio_header h{};
        if (!header_of(self, &h)) {
          if (partial != nullptr) gst_buffer_unref(partial);
          return GST_FLOW_ERROR;
        }
        rate = h.sample_rate;
      }
      follow(s, r.owner, rate, 0);
      s.waiting_since_ms = now_ms;
      s.pending_rate = rate;
      if (partial != nullptr) {
        *out = partial;
        return GST_FLOW_OK;
      }
      continue;
    }
    if (s.pending_rate != 0) {
      if (!negotiate_rate(self, s.pending_rate, &flow)) return flow;
      s.time.restart(s.owner, s.pending_rate);
      s.last_estimate_ns = 0;
      s.block_discont = true;
      s.pending_rate = 0;
    }
    if (r.frames > 0 || r.lost > 0) {
      if (s.rate == 0 || s.owner != r.owner) {
        // Frames of an owner not followed live yet (it was stale when the
        // stream started, and came back): its rate first.
        qzr_audio_header h{};
        if (!header_of(self, &h)) return GST_FLOW_ERROR;
        if (!negotiate_rate(self, h.sample_rate, &flow)) return flow;
        follow(s, r.owner, h.sample_rate, r.first_frame - r.lost);
      }
      s.time.note_read(r.first_frame + r.frames, now_ns, r.frames < capacity);
      if (r.frames < capacity) note_caught_up(self, r.first_frame + r.frames);
      s.waiting_since_ms = now_ms;
      GST_OBJECT_LOCK(self);
      s.stats.frames += r.frames;
      s.stats.lost += r.lost;
      GST_OBJECT_UNLOCK(self);
      if (r.lost > 0) {
        // The frames just read come after the lost ones.
        GST_WARNING_OBJECT(self, "%" G_GUINT64_FORMAT " frames lost to the ring (the pipeline fell %.2f s behind): "
                           "pushed as silence",
                           r.lost, static_cast<double>(r.lost) / s.rate.load());
        s.held.assign(s.block.begin() + static_cast<std::ptrdiff_t>(s.filled),
                      s.block.begin() + static_cast<std::ptrdiff_t>(s.filled + r.frames));
        s.held_used = 0;
        s.silence = r.lost;
        s.block_discont = true;
        post_stats_changed(self);
      } else {
        s.filled += r.frames;
      }
      refresh_estimate(self, now_ns);
      if (now_ns - s.last_header_ns >= kHeaderEveryNs) {
        s.last_header_ns = now_ns;
        if (!check_header(self, now_ms, &flow)) return flow;
      }
      if (r.frames == capacity) continue;  // more may be waiting
    } else {
      if (s.owner != 0) refresh_estimate(self, now_ns);
      if (now_ns - s.last_header_ns >= kHeaderEveryNs) {
        s.last_header_ns = now_ns;
        if (!check_header(self, now_ms, &flow)) return flow;
      }
    }
    if (!s.wake.wait(qz::gst::kPollInterval)) return GST_FLOW_FLUSHING;
  }
}

gboolean start(GstBaseSrc* base) {
  auto* self = GST_QZ_AUDIO_SRC(base);
  AudioSource& s = *self->s;
  char detail[256] = "";
  const qzr_status status = qzr_regions_open(QZR_CREATE_OR_OPEN, &s.regions, detail, sizeof(detail));
  if (status != QZR_OK) {
    GST_ELEMENT_ERROR(self, RESOURCE, OPEN_READ_WRITE, ("Cannot open the Quazelle bridge regions."), ("%s", detail));
    return FALSE;
  }
  std::string why;
  if (qzr_audio_reader_create(s.regions, &s.reader) != QZR_OK || !s.keeper.start(s.regions, &why)) {
    GST_ELEMENT_ERROR(self, RESOURCE, OPEN_READ_WRITE, ("Cannot open capture on the Quazelle audio region."),
                      ("%s", why.empty() ? "the audio reader cannot be made" : why.c_str()));
    qzr_audio_reader_destroy(s.reader);
    s.reader = nullptr;
    qzr_regions_close(s.regions);
    s.regions = nullptr;
    return FALSE;
  }
  // Asking once makes the reader keep the clock estimate from then on.
  qzr_audio_clock clock{};
  qzr_audio_reader_clock(s.reader, &clock);
  s.restart = true;
  s.rate = 0;
  s.followed_any = false;
  s.eos_at_ns.store(0);
  GST_OBJECT_LOCK(self);
  s.stats = Stats{};
  s.producer_block = 0;
  GST_OBJECT_UNLOCK(self);
  GST_DEBUG_OBJECT(self, "capture open on the audio region");
  return TRUE;
}

gboolean stop(GstBaseSrc* base) {
  auto* self = GST_QZ_AUDIO_SRC(base);
  AudioSource& s = *self->s;
  s.keeper.stop();
  qzr_audio_reader_destroy(s.reader);
  s.reader = nullptr;
  qzr_regions_close(s.regions);
  s.regions = nullptr;
  s.held.clear();
  s.held.shrink_to_fit();
  s.block.clear();
  s.block.shrink_to_fit();
  GST_DEBUG_OBJECT(self, "capture closed");
  return TRUE;
}

gboolean unlock(GstBaseSrc* base) {
  GST_QZ_AUDIO_SRC(base)->s->wake.unlock();
  return TRUE;
}

gboolean unlock_stop(GstBaseSrc* base) {
  GST_QZ_AUDIO_SRC(base)->s->wake.unlock_stop();
  return TRUE;
}

// The caps are the owner's rate, known only once an owner is followed:
// until then negotiation waits for create, which sets them.
gboolean negotiate(GstBaseSrc* base) {
  auto* self = GST_QZ_AUDIO_SRC(base);
  const gint rate = self->s->rate.load();
  if (rate == 0) return TRUE;
  GstCaps* caps = caps_of_rate(rate);
  const gboolean ok = gst_base_src_set_caps(base, caps);
  gst_caps_unref(caps);
  return ok;
}

GstCaps* get_caps(GstBaseSrc* base, GstCaps* filter) {
  auto* self = GST_QZ_AUDIO_SRC(base);
  const gint rate = self->s->rate.load();
  GstCaps* caps = rate != 0 ? caps_of_rate(rate) : gst_pad_get_pad_template_caps(GST_BASE_SRC_PAD(base));
  if (filter != nullptr) {
    GstCaps* both = gst_caps_intersect_full(filter, caps, GST_CAPS_INTERSECT_FIRST);
    gst_caps_unref(caps);
    caps = both;
  }
  return caps;
}

gboolean query(GstBaseSrc* base, GstQuery* q) {
  auto* self = GST_QZ_AUDIO_SRC(base);
  AudioSource& s = *self->s;
  if (GST_QUERY_TYPE(q) != GST_QUERY_LATENCY) return GST_BASE_SRC_CLASS(gst_qz_audio_src_parent_class)->query(base, q);
  GST_OBJECT_LOCK(self);
  const gint rate = s.latency_rate != 0 ? s.latency_rate : kAssumedRate;
  const guint64 frames = s.blocksize + s.producer_block;
  GST_OBJECT_UNLOCK(self);
  // A buffer is pushed once its last frame is published: its first frame
  // is a block of ours and one of the producer's older, plus a poll.
  const GstClockTime min = frames_to_time(frames, rate) + qz::gst::kPollLatencyNs;
  const GstClockTime max = min + frames_to_time(kSafeLagFrames, rate);
  GST_DEBUG_OBJECT(self, "latency: min %" GST_TIME_FORMAT " max %" GST_TIME_FORMAT, GST_TIME_ARGS(min),
                   GST_TIME_ARGS(max));
  gst_query_set_latency(q, TRUE, min, max);
  return TRUE;
}

GstClock* provide_clock(GstElement* element) {
  auto* self = GST_QZ_AUDIO_SRC(element);
  GST_OBJECT_LOCK(self);
  const bool provide = self->s->provide_clock;
  GST_OBJECT_UNLOCK(self);
  if (!provide) return nullptr;
  return GST_CLOCK_CAST(gst_object_ref(self->s->device->clock()));
}

// An EOS sent while playing is taken by create, which ends the stream at the
// frame of that moment (GstBaseSrc's own handling would drop the frames of
// the block being filled). Otherwise GstBaseSrc handles it.
gboolean send_event(GstElement* element, GstEvent* event) {
  auto* self = GST_QZ_AUDIO_SRC(element);
  if (GST_EVENT_TYPE(event) == GST_EVENT_EOS) {
    GST_OBJECT_LOCK(self);
    const bool playing = GST_STATE(self) == GST_STATE_PLAYING && GST_STATE_PENDING(self) == GST_STATE_VOID_PENDING;
    GST_OBJECT_UNLOCK(self);
    if (playing) {
      GST_DEBUG_OBJECT(self, "an EOS while playing: the stream ends with the frame published now");
      self->s->eos_at_ns.store(qzr_clock_ns());
      gst_event_unref(event);
      return TRUE;
    }
  }
  return GST_ELEMENT_CLASS(gst_qz_audio_src_parent_class)->send_event(element, event);
}

GstStateChangeReturn change_state(GstElement* element, GstStateChange transition) {
  auto* self = GST_QZ_AUDIO_SRC(element);
  const GstStateChangeReturn result =
      GST_ELEMENT_CLASS(gst_qz_audio_src_parent_class)->change_state(element, transition);
  // A live source makes nothing while paused: the frames of that time are
  // not this pipeline's, and the reader starts afresh when it plays again.
  if (transition == GST_STATE_CHANGE_PLAYING_TO_PAUSED) self->s->restart = true;
  return result;
}

GstStructure* stats_structure(GstQzAudioSrc* self) {
  GST_OBJECT_LOCK(self);
  const Stats stats = self->s->stats;
  GST_OBJECT_UNLOCK(self);
  return gst_structure_new("qzaudiosrc-stats", "frames", G_TYPE_UINT64, stats.frames, "lost", G_TYPE_UINT64,
                           stats.lost, "ppm", G_TYPE_DOUBLE, stats.ppm, "ppm-valid", G_TYPE_BOOLEAN,
                           stats.ppm_valid ? TRUE : FALSE, "owner-changes", G_TYPE_UINT64, stats.owner_changes,
                           nullptr);
}

void set_property(GObject* object, guint id, const GValue* value, GParamSpec* pspec) {
  auto* self = GST_QZ_AUDIO_SRC(object);
  AudioSource& s = *self->s;
  bool latency_changed = false;
  GST_OBJECT_LOCK(self);
  switch (id) {
    case PROP_TIMEOUT:
      s.timeout_ms = g_value_get_uint(value);
      break;
    case PROP_BLOCKSIZE:
      latency_changed = s.blocksize != g_value_get_uint(value);
      s.blocksize = g_value_get_uint(value);
      break;
    case PROP_PROVIDE_CLOCK:
      s.provide_clock = g_value_get_boolean(value) != FALSE;
      if (s.provide_clock) GST_OBJECT_FLAG_SET(self, GST_ELEMENT_FLAG_PROVIDE_CLOCK);
      else GST_OBJECT_FLAG_UNSET(self, GST_ELEMENT_FLAG_PROVIDE_CLOCK);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
      break;
  }
  GST_OBJECT_UNLOCK(self);
  if (id == PROP_PROVIDE_CLOCK) {
    gst_element_post_message(GST_ELEMENT(self),
                             gst_message_new_clock_provide(GST_OBJECT(self), s.device->clock(), s.provide_clock));
  }
  if (latency_changed) gst_element_post_message(GST_ELEMENT(self), gst_message_new_latency(GST_OBJECT(self)));
}

void get_property(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
  auto* self = GST_QZ_AUDIO_SRC(object);
  AudioSource& s = *self->s;
  switch (id) {
    case PROP_TIMEOUT:
      GST_OBJECT_LOCK(self);
      g_value_set_uint(value, s.timeout_ms);
      GST_OBJECT_UNLOCK(self);
      break;
    case PROP_BLOCKSIZE:
      GST_OBJECT_LOCK(self);
      g_value_set_uint(value, s.blocksize);
      GST_OBJECT_UNLOCK(self);
      break;
    case PROP_PROVIDE_CLOCK:
      GST_OBJECT_LOCK(self);
      g_value_set_boolean(value, s.provide_clock ? TRUE : FALSE);
      GST_OBJECT_UNLOCK(self);
      break;
    case PROP_STATS:
      g_value_take_boxed(value, stats_structure(self));
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
      break;
  }
}

void finalize(GObject* object) {
  auto* self = GST_QZ_AUDIO_SRC(object);
  delete self->s;
  self->s = nullptr;
  G_OBJECT_CLASS(gst_qz_audio_src_parent_class)->finalize(object);
}

}  // namespace

static void gst_qz_audio_src_class_init(GstQzAudioSrcClass* klass) {
  auto* object_class = G_OBJECT_CLASS(klass);
  auto* element_class = GST_ELEMENT_CLASS(klass);
  auto* base_class = GST_BASE_SRC_CLASS(klass);
  auto* push_class = GST_PUSH_SRC_CLASS(klass);
  object_class->set_property = set_property;
  object_class->get_property = get_property;
  object_class->finalize = finalize;

  const auto flags = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_PLAYING);
  g_object_class_install_property(
      object_class, PROP_TIMEOUT,
      g_param_spec_uint("timeout", "Timeout",
                        "How long to wait for a live qzmain~ owner, at the start and whenever the owner has gone, "
                        "before ending with an error (ms; 0 waits for ever)",
                        0, kMaxTimeoutMs, kDefaultTimeoutMs, flags));
  // Frames, not bytes: this replaces GstBaseSrc's byte count of the same
  // name, which a source of whole frames has no use for.
  g_object_class_install_property(
      object_class, PROP_BLOCKSIZE,
      g_param_spec_uint("blocksize", "Block size",
                        "Frames per buffer (stereo frames of 32-bit float); the latency grows with it", 1,
                        kMaxBlocksize, kDefaultBlocksize, flags));
  g_object_class_install_property(
      object_class, PROP_PROVIDE_CLOCK,
      g_param_spec_boolean("provide-clock", "Provide clock",
                           "Offer a clock that runs at the pace of the producer's audio device (as measured), so that "
                           "the pipeline can run on Max's clock",
                           FALSE, static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
  g_object_class_install_property(
      object_class, PROP_STATS,
      g_param_spec_boxed("stats", "Statistics",
                         "frames (read from the ring), lost (to the ring, pushed as silence), ppm (the device clock "
                         "against the system clock; ppm-valid once measured) and owner-changes",
                         GST_TYPE_STRUCTURE, static_cast<GParamFlags>(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS)));

  gst_element_class_add_static_pad_template(element_class, &src_template);
  gst_element_class_set_static_metadata(
      element_class, "Quazelle audio source", "Source/Audio",
      "Live stereo audio from a Max patch's qzmain~ (the Quazelle audio region): 32-bit float at the patch's sample "
      "rate, each buffer stamped with the time its first frame was published on the system clock, frames lost to the "
      "ring pushed as silence with DISCONT. Honours QZ_SESSION.",
      "Quazelle developers");
  element_class->provide_clock = provide_clock;
  element_class->change_state = change_state;
  element_class->send_event = send_event;
  base_class->start = start;
  base_class->stop = stop;
  base_class->unlock = unlock;
  base_class->unlock_stop = unlock_stop;
  base_class->negotiate = negotiate;
  base_class->get_caps = get_caps;
  base_class->query = query;
  push_class->create = create;
}

static void gst_qz_audio_src_init(GstQzAudioSrc* self) {
  self->s = new AudioSource();
  gst_base_src_set_live(GST_BASE_SRC(self), TRUE);
  gst_base_src_set_format(GST_BASE_SRC(self), GST_FORMAT_TIME);
  gst_base_src_set_do_timestamp(GST_BASE_SRC(self), FALSE);
}
