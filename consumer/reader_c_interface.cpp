// The C face of the reader library: thin handles over the C++ classes.
//
// Nothing C++ crosses this boundary: every entry point catches what the
// classes below could throw (an allocation, in practice) and turns it into
// a status. Readers and capture handles share ownership of the mapped
// regions, so that a consumer closing its regions handle first never leaves
// a reader pointing at an unmapped view.
#include "quazelle/reader.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "consumer/audio_reader.h"
#include "consumer/capture_control.h"
#include "consumer/frame_clock.h"
#include "consumer/header_snapshot.h"
#include "consumer/midi_reader.h"
#include "consumer/reader_waits.h"
#include "consumer/regions.h"
#include "platform/clock.h"

using qz::consumer::AudioReader;
using qz::consumer::CaptureControl;
using qz::consumer::MidiReader;
using qz::consumer::Regions;

struct qzr_regions {
  std::shared_ptr<Regions> regions;
};

struct qzr_capture {
  std::shared_ptr<Regions> regions;
  CaptureControl control;
};

struct qzr_audio_reader {
  std::shared_ptr<Regions> regions;
  AudioReader reader;
  // The audio clock, kept from the first qzr_audio_reader_clock on by a
  // sampler thread of its own (consumer/frame_clock.h), which the reader's
  // destruction stops before the regions go.
  std::unique_ptr<qz::consumer::ClockSampler> clock;
  // The audio view's truncations at this reader's last call that stood: a
  // truncation since has zeroed what lay past the object's new end, so the
  // frames published before the object was whole again are not read.
  std::uint64_t truncations_seen = 0;
};

struct qzr_midi_reader {
  std::shared_ptr<Regions> regions;
  MidiReader reader;
  std::vector<qz::consumer::MidiEvent> buffer;
};

// The C structs mirror what the region and the readers define. A qzr_frame
// is laid out as the ring's frame, so that a read fills the caller's array
// itself, with no buffer between.
static_assert(sizeof(qzr_frame) == qz::audio::kFrameSize && sizeof(qzr_frame) == sizeof(qz::audio::AudioFrame));
static_assert(alignof(qzr_frame) == alignof(qz::audio::AudioFrame));
static_assert(offsetof(qzr_frame, left) == offsetof(qz::audio::AudioFrame, left) &&
              offsetof(qzr_frame, right) == offsetof(qz::audio::AudioFrame, right));
static_assert(std::is_standard_layout_v<qzr_frame> && std::is_trivially_copyable_v<qzr_frame> &&
              std::is_standard_layout_v<qz::audio::AudioFrame> &&
              std::is_trivially_copyable_v<qz::audio::AudioFrame>);
static_assert(QZR_MIDI_PORTS == qz::midi::kPorts);
static_assert(sizeof(qzr_midi_event) == 32);
// The rejected count took the place of a reserved word: the struct a 1.1
// caller allocates is the same size, every older field where it was.
static_assert(sizeof(qzr_midi_read) == 32 && offsetof(qzr_midi_read, waiting) == 24 &&
              offsetof(qzr_midi_read, rejected) == 28);
static_assert(QZR_OWNER_STALE_MS == qz::audio::kStaleMs && QZR_CAPTURE_WINDOW_MS == qz::audio::kCaptureAheadMs,
              "the header states the plug-ins' limits");

namespace {

constexpr char kVersionString[] = "1.2.0";
static_assert(QZR_VERSION == 0x010200, "kVersionString must follow the header's version");

void put_detail(char* detail, std::size_t size, const std::string& text) {
  if (detail == nullptr || size == 0) return;
  const std::size_t n = std::min(text.size(), size - 1);
  std::memcpy(detail, text.data(), n);
  detail[n] = '\0';
}

// An enumerated argument as the integer the caller passed. A C caller may
// pass any int, and in C++ loading a value outside the enumeration's range
// as the enumeration is undefined; its bytes are read instead.
template <typename Enum>
int raw_value(const Enum& value) {
  static_assert(sizeof(Enum) == sizeof(int));
  int raw = 0;
  std::memcpy(&raw, &value, sizeof raw);
  return raw;
}

// Runs `body` and turns anything it throws into a status.
template <typename Body>
qzr_status guarded(Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return QZR_OUT_OF_MEMORY;
  } catch (...) {
    return QZR_INTERNAL_ERROR;
  }
}

// Makes a handle that shares the regions; `make` builds it from them.
template <typename Handle, typename Make>
qzr_status create(qzr_regions* regions, Handle** out, Make make) {
  if (out == nullptr) return QZR_INVALID_ARGUMENT;
  *out = nullptr;
  if (regions == nullptr) return QZR_INVALID_ARGUMENT;
  return guarded([&] {
    *out = make(regions->regions);
    return QZR_OK;
  });
}

using SharedRegions = std::shared_ptr<Regions>;
using qz::consumer::MappedSection;

// Runs `body`, a call that touches the regions' views, as `guarded` does,
// and refuses it as a whole when another process has truncated a region
// object (POSIX): before it starts, if a view is not whole, and after, if
// one of its touches faulted meanwhile and so read zeros in place of the
// region (the views are guarded: regions.h). The body therefore puts its
// results in locals of the entry point, which hands them to the caller only
// once the call stands. A body that returns nothing succeeds unless it
// throws.
template <typename Body, typename... Views>
qzr_status touching(Body&& body, const Views&... views) noexcept {
  std::uint64_t marks[sizeof...(views)] = {};
  std::size_t k = 0;
  if (!(views.begin_touch(&marks[k++]) && ...)) return QZR_REGION_UNAVAILABLE;
  const qzr_status status = guarded([&] {
    if constexpr (std::is_void_v<decltype(body())>) {
      body();
      return QZR_OK;
    } else {
      return body();
    }
  });
  k = 0;
  if (!(views.touched_whole(marks[k++]) && ...)) return QZR_REGION_UNAVAILABLE;
  return status;
}

// A touching call on a reader, which is put back as it was when the call is
// refused: what it made of zero pages in place of the region must not move
// it (a position reset to 0, events jumped over), or the next call, once
// the object is whole again, would report a change of owner that never
// happened and count the stream's whole history as lost.
template <typename Reader, typename Body>
qzr_status touching_reader(Reader& reader, Body&& body, const MappedSection& view) noexcept {
  const Reader saved = reader;
  const qzr_status status = touching(body, view);
  if (status != QZR_OK) reader = saved;
  return status;
}

template <typename Body>
qzr_status touching_both(const Regions& regions, Body&& body) noexcept {
  return touching(body, regions.audio_section(), regions.midi_section());
}

// The line of a caller's clock struct.
qz::consumer::ClockEstimate estimate_of(const qzr_audio_clock& c) {
  qz::consumer::ClockEstimate e;
  e.valid = c.valid != 0;
  e.anchor_frame = c.anchor_frame;
  e.anchor_ns = c.anchor_ns;
  e.ns_per_frame = c.ns_per_frame;
  return e;
}

qzr_status audio_snapshot(const Regions& regions, qzr_audio_header* header) {
  qz::consumer::AudioHeaderSnapshot s;
  const qzr_status status =
      touching([&] { s = qz::consumer::snapshot(regions.audio()->header); }, regions.audio_section());
  if (status != QZR_OK) return status;
  *header = qzr_audio_header{s.magic,      s.sample_rate, s.write_index, s.heartbeat, s.capture_deadline,
                             s.owner_token, s.frame_total, s.consistent ? 1 : 0, 0};
  return QZR_OK;
}

}  // namespace

qzr_status qz::consumer::audio_reader_header_snapshot(const qzr_audio_reader* reader, qzr_audio_header* header) {
  return audio_snapshot(*reader->regions, header);
}

extern "C" {

uint32_t qzr_version(void) { return QZR_VERSION; }

const char* qzr_version_string(void) { return kVersionString; }

const char* qzr_status_message(qzr_status status) {
  switch (raw_value(status)) {
    case QZR_OK: return "success";
    case QZR_INVALID_ARGUMENT:
      return "an argument is invalid: a required handle or pointer is null, or an enumerated argument is none of "
             "its values";
    case QZR_REGION_ABSENT: return "a bridge region does not exist yet: no plug-in or consumer has opened it";
    case QZR_REGION_UNAVAILABLE:
      return "a bridge region cannot be created, opened or mapped (is it another user's or session's, or of "
             "another size?), or another process has truncated it since";
    case QZR_OUT_OF_MEMORY: return "out of memory";
    case QZR_INTERNAL_ERROR: return "internal error in the reader library";
    case QZR_REGION_INVALID:
      return "the audio region holds what no plug-in writes: its write index moved further than any owner writes in "
             "the time since the last read (a damaged region, or another program writing it); nothing was read";
  }
  return "unknown status";
}

uint64_t qzr_tick_ms(void) { return qz::platform::tick_ms(); }

qzr_status qzr_regions_open(qzr_open_mode mode, qzr_regions** regions, char* detail, size_t detail_size) {
  put_detail(detail, detail_size, "");
  if (regions == nullptr) {
    put_detail(detail, detail_size, "the argument regions is null: it must point to where the handle goes");
    return QZR_INVALID_ARGUMENT;
  }
  *regions = nullptr;
  const int raw_mode = raw_value(mode);
  if (raw_mode != QZR_CREATE_OR_OPEN && raw_mode != QZR_EXISTING_ONLY) {
    put_detail(detail, detail_size,
               "the argument mode is " + std::to_string(raw_mode) +
                   ", neither QZR_CREATE_OR_OPEN (0) nor QZR_EXISTING_ONLY (1)");
    return QZR_INVALID_ARGUMENT;
  }
  return guarded([&] {
    auto opened = std::make_shared<Regions>(raw_mode == QZR_CREATE_OR_OPEN ? qz::consumer::OpenMode::create_or_open
                                                                           : qz::consumer::OpenMode::existing_only,
                                            qz::consumer::Truncation::guarded);
    for (const auto* section : {&opened->audio_section(), &opened->midi_section()}) {
      if (section->ok()) continue;
      put_detail(detail, detail_size, "the region " + section->error());
      return section->absent() ? QZR_REGION_ABSENT : QZR_REGION_UNAVAILABLE;
    }
    *regions = new qzr_regions{std::move(opened)};
    return QZR_OK;
  });
}

void qzr_regions_close(qzr_regions* regions) { delete regions; }

qzr_status qzr_audio_header_snapshot(const qzr_regions* regions, qzr_audio_header* header) {
  if (regions == nullptr || header == nullptr) return QZR_INVALID_ARGUMENT;
  return audio_snapshot(*regions->regions, header);
}

int qzr_owner_is_live(const qzr_audio_header* header, uint64_t now_ms) {
  if (header == nullptr || header->owner_token == 0 || header->heartbeat == 0) return 0;
  // Signed, as the plug-ins compare ticks: another process may have read a
  // tick a moment later than ours.
  const auto age = static_cast<std::int64_t>(now_ms - header->heartbeat);
  return age < QZR_OWNER_STALE_MS ? 1 : 0;
}

qzr_status qzr_midi_header_snapshot(const qzr_regions* regions, qzr_midi_header* header) {
  if (regions == nullptr || header == nullptr) return QZR_INVALID_ARGUMENT;
  qz::consumer::MidiHeaderSnapshot s;
  const qzr_status status =
      touching([&] { s = qz::consumer::snapshot(regions->regions->midi()->header); }, regions->regions->midi_section());
  if (status != QZR_OK) return status;
  *header = qzr_midi_header{};
  header->magic = s.magic;
  header->next_sequence = s.next_sequence;
  header->accepted_owner = s.accepted_owner;
  std::copy(s.port_count.begin(), s.port_count.end(), header->port_count);
  header->consistent = s.consistent ? 1 : 0;
  return QZR_OK;
}

qzr_status qzr_capture_create(qzr_regions* regions, qzr_capture** capture) {
  return create(regions, capture, [](const SharedRegions& r) {
    return new qzr_capture{r, CaptureControl(*r->audio(), *r->midi())};
  });
}

qzr_status qzr_capture_keep_open(qzr_capture* capture, uint64_t now_ms, int* wrote) {
  if (capture == nullptr) return QZR_INVALID_ARGUMENT;
  bool written = false;
  const qzr_status status = touching_both(*capture->regions, [&] { written = capture->control.keep_open(now_ms); });
  if (status == QZR_OK && wrote != nullptr) *wrote = written ? 1 : 0;
  return status;
}

qzr_status qzr_capture_close(qzr_capture* capture, int* was_ours) {
  if (capture == nullptr) return QZR_INVALID_ARGUMENT;
  bool ours = false;
  const qzr_status status = touching_both(*capture->regions, [&] { ours = capture->control.close(); });
  if (status == QZR_OK && was_ours != nullptr) *was_ours = ours ? 1 : 0;
  return status;
}

int qzr_capture_is_open(const qzr_capture* capture) { return capture != nullptr && capture->control.open() ? 1 : 0; }

uint64_t qzr_capture_accepted_owner(const qzr_capture* capture) {
  return capture == nullptr ? 0 : capture->control.accepted_owner();
}

void qzr_capture_destroy(qzr_capture* capture) {
  if (capture == nullptr) return;
  // A forgotten close would only run out by itself within a second; closing
  // here hands capture back at once.
  touching_both(*capture->regions, [&] { capture->control.close(); });
  delete capture;
}

qzr_status qzr_audio_reader_create(qzr_regions* regions, qzr_audio_reader** reader) {
  return create(regions, reader, [](const SharedRegions& r) {
    return new qzr_audio_reader{r, AudioReader(*r->audio()), {}, r->audio_section().truncations()};
  });
}

qzr_status qzr_audio_reader_start(qzr_audio_reader* reader) {
  if (reader == nullptr) return QZR_INVALID_ARGUMENT;
  const auto& view = reader->regions->audio_section();
  const qzr_status status = touching_reader(reader->reader, [&] { reader->reader.start(qz::platform::tick_ms()); }, view);
  if (status == QZR_OK) reader->truncations_seen = view.truncations();
  return status;
}

qzr_status qzr_audio_reader_read(qzr_audio_reader* reader, qzr_frame* frames, size_t capacity,
                                 qzr_audio_read* result) {
  if (reader == nullptr || result == nullptr || (frames == nullptr && capacity != 0)) return QZR_INVALID_ARGUMENT;
  // More than a ring's worth can never be new at once.
  const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(capacity, qz::audio::kRingFrames));
  // The reader copies the ring's frames into the caller's array itself, each
  // as a whole frame of two floats, within capacity; the caller sees them as
  // its own qzr_frame, from outside this library.
  auto* out = reinterpret_cast<qz::audio::AudioFrame*>(frames);
  qzr_audio_read done{};
  const std::uint64_t now_ms = qz::platform::tick_ms();
  const auto& view = reader->regions->audio_section();
  std::uint64_t truncations = 0;
  const qzr_status status = touching_reader(
      reader->reader,
      [&] {
        truncations = view.truncations();
        const auto published =
            truncations == reader->truncations_seen ? AudioReader::Published::read : AudioReader::Published::lost;
        const auto read = reader->reader.read(std::span(out, wanted), now_ms, published);
        if (read.region_invalid) return QZR_REGION_INVALID;
        done = qzr_audio_read{read.first_frame, read.frames, read.lost, read.owner, read.owner_changed ? 1 : 0, 0};
        return QZR_OK;
      },
      view);
  if (status != QZR_OK) return status;
  // Counted lost once: an owner change or a release read first leaves them
  // to the next read of the stream, which it restarts anyway.
  if (!done.owner_changed) reader->truncations_seen = truncations;
  *result = done;
  return status;
}

uint64_t qzr_audio_reader_position(const qzr_audio_reader* reader) {
  return reader == nullptr ? 0 : reader->reader.position();
}

uint64_t qzr_audio_reader_owner(const qzr_audio_reader* reader) {
  return reader == nullptr ? 0 : reader->reader.owner();
}

void qzr_audio_reader_destroy(qzr_audio_reader* reader) { delete reader; }

int64_t qzr_clock_ns(void) { return qz::platform::monotonic_ns(); }

qzr_status qzr_audio_reader_clock(qzr_audio_reader* reader, qzr_audio_clock* clock) {
  if (reader == nullptr || clock == nullptr) return QZR_INVALID_ARGUMENT;
  return guarded([&] {
    if (!reader->clock) {
      // Each poll reads the header under the guard and stands only if the
      // view stayed whole meanwhile.
      reader->clock = std::make_unique<qz::consumer::ClockSampler>([reader](qz::consumer::ClockPoll& poll) {
        bool settled = false;
        const auto& header = reader->regions->audio()->header;
        return touching([&] { settled = qz::consumer::read_poll(header, qz::platform::monotonic_ns, poll); },
                        reader->regions->audio_section()) == QZR_OK &&
               settled;
      });
    }
    const auto e = reader->clock->estimate();
    *clock = qzr_audio_clock{e.valid ? 1 : 0, 0, e.resets, e.owner, e.nominal_rate, e.observations, e.span_seconds,
                             e.rate_hz, e.ppm, e.ppm_uncertainty, e.anchor_frame, e.anchor_ns, e.ns_per_frame,
                             e.time_uncertainty_ns};
    return QZR_OK;
  });
}

int64_t qzr_audio_clock_time_of_frame(const qzr_audio_clock* clock, uint64_t frame) {
  return clock == nullptr ? 0 : qz::consumer::time_of_frame(estimate_of(*clock), frame);
}

uint64_t qzr_audio_clock_frame_at(const qzr_audio_clock* clock, int64_t ns) {
  return clock == nullptr ? 0 : qz::consumer::frame_at_time(estimate_of(*clock), ns);
}

qzr_status qzr_audio_clock_time(const qzr_audio_clock* clock, uint64_t frame, int64_t* ns) {
  if (clock == nullptr || ns == nullptr || clock->valid == 0) return QZR_INVALID_ARGUMENT;
  return qz::consumer::time_of_frame(estimate_of(*clock), frame, *ns) ? QZR_OK : QZR_INVALID_ARGUMENT;
}

qzr_status qzr_audio_clock_frame(const qzr_audio_clock* clock, int64_t ns, uint64_t* frame) {
  if (clock == nullptr || frame == nullptr || clock->valid == 0) return QZR_INVALID_ARGUMENT;
  return qz::consumer::frame_at_time(estimate_of(*clock), ns, *frame) ? QZR_OK : QZR_INVALID_ARGUMENT;
}

qzr_status qzr_midi_reader_create(qzr_regions* regions, qzr_midi_reader** reader) {
  return create(regions, reader, [](const SharedRegions& r) { return new qzr_midi_reader{r, MidiReader(*r->midi()), {}}; });
}

qzr_status qzr_midi_reader_start(qzr_midi_reader* reader) {
  if (reader == nullptr) return QZR_INVALID_ARGUMENT;
  return touching_reader(reader->reader, [&] { reader->reader.start(); }, reader->regions->midi_section());
}

qzr_status qzr_midi_reader_read(qzr_midi_reader* reader, qzr_midi_event* events, size_t capacity, uint64_t now_ms,
                                qzr_midi_read* result) {
  if (reader == nullptr || result == nullptr || (events == nullptr && capacity != 0)) return QZR_INVALID_ARGUMENT;
  // More than a ring's worth can never be new at once.
  const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(capacity, qz::midi::kRingSlots));
  qzr_midi_read done{};
  const qzr_status status = touching_reader(reader->reader, [&] {
    if (reader->buffer.size() < wanted) reader->buffer.resize(wanted);
    const auto read = reader->reader.read(std::span(reader->buffer).first(wanted), now_ms);
    for (std::size_t k = 0; k < read.events; ++k) {
      const auto& e = reader->buffer[k];
      events[k] = qzr_midi_event{e.sequence, e.owner, e.position, e.port, e.status, e.data1, e.data2, 0};
    }
    // At most a ring's worth a call, as the events: the count fits its field.
    done = qzr_midi_read{read.events, read.overwritten, read.skipped, read.waiting ? 1 : 0,
                         static_cast<std::uint32_t>(read.rejected)};
  }, reader->regions->midi_section());
  if (status == QZR_OK) *result = done;
  return status;
}

uint64_t qzr_midi_reader_next_sequence(const qzr_midi_reader* reader) {
  return reader == nullptr ? 0 : reader->reader.next_sequence();
}

void qzr_midi_reader_destroy(qzr_midi_reader* reader) { delete reader; }

}  // extern "C"
