/*
 * Turns each poll of the shared audio and MIDI regions into calls on the bridge. A turn first
 * reads what it needs from shared memory under a fault guard, then decides from the values it
 * took: it settles breaks, starts or stalls the stream, passes frames on, refreshes the clock
 * line, and hands over MIDI before the bridge takes its own turn. The order matters: a break ends
 * the old stream before frames of the same read can start a new one, and MIDI is matched against
 * the owner settled by then.
 */
#include "jack/stream_reader.h"

#include <utility>

#include "tools/region_fault.h"

namespace qz::jack {
namespace {

// One read takes at most this much: more than a producer publishes between
// two polls, so a reader that keeps up reads everything at once.
constexpr std::size_t kReadFrames = 16384;
constexpr std::size_t kReadEvents = 1024;

}  // namespace

// Both regions are dereferenced here, so they must be present already; they and the bridge are
// held by reference and must outlive the reader.
StreamReader::StreamReader(consumer::Regions& regions, Bridge& bridge, std::function<bool(int)> make_port,
                           std::uint64_t now_ms)
    : regions_(regions),
      bridge_(bridge),
      make_port_(std::move(make_port)),
      capture_(*regions.audio(), *regions.midi()),
      audio_(*regions.audio()),
      midi_(*regions.midi()),
      frames_(kReadFrames),
      events_(kReadEvents) {
  audio_.start(now_ms);
  midi_.start();
}

void StreamReader::start(std::uint64_t owner, std::int64_t rate, std::int64_t now_ns) {
  // Stored even if the stream is then refused, so that turn() can recognise the same owner and
  // rate and not try them again.
  owner_ = owner;
  rate_ = rate;
  streaming_ = rate >= kMinRate && rate <= kMaxRate && bridge_.start_stream(rate, now_ns);
  refused_ = !streaming_;
  if (refused_) {
    ++counts_.bad_rates;
    bridge_.stop_stream();
  }
}

void StreamReader::stop() {
  streaming_ = false;
  bridge_.stop_stream();
}

bool StreamReader::turn(std::int64_t now_ns, std::uint64_t now_ms, std::int64_t asked_ns) {
  consumer::AudioRead read;
  std::int64_t header_rate = 0;
  consumer::MidiRead midi_read;
  std::int64_t port_counts[midi::kPorts] = {};
  const bool check_ports = audio::as_signed(now_ms - next_port_check_ms_) >= 0;
  if (!regions_.intact() || !consumer::survive_region_fault([&] {
        capture_.keep_open(now_ms);
        read = audio_.read(frames_, now_ms);
        consumer::observe_region(clock_, *regions_.audio(), asked_ns);
        header_rate = static_cast<std::int64_t>(regions_.audio()->header.sample_rate.load());
        midi_read = midi_.read(events_, now_ms);
        if (check_ports) {
          for (int p = 0; p < midi::kPorts; ++p) port_counts[p] = regions_.midi()->header.port_count[p].load();
        }
      })) {
    // Leaves before the stream state or the counts change.
    return false;
  }

  if (check_ports) {
    next_port_check_ms_ = now_ms + kPortCheckEveryMs;
    for (int p = 0; p < midi::kPorts; ++p) {
      const int port = p + midi::kFirstPort;
      // A port that could not be made stays out of ports_, so a later check tries it again.
      if (port_counts[p] > 0 && !ports_.contains(port) && make_port_(port)) ports_.insert(port);
    }
  }

  if (read.region_invalid) {
    // The reader stands where it stood and would refuse the same jump at
    // every poll: what follows the bad index is taken up from where the
    // index now stands, after silence.
    ++counts_.bad_regions;
    if (streaming_) stop();
    audio_.start(now_ms);
  } else if (read.owner_changed) {
    ++counts_.owner_changes;
    stop();
    owner_ = read.owner;
  } else if (read.lost > 0) {
    ++counts_.laps;
    counts_.frames_lost += read.lost;
    stop();
  }
  if (read.frames > 0 && read.owner != 0) {
    // A new rate ends the stream and the test below tries another with this same block. Going from
    // 48000 to 4000 is refused and counted once: the next poll finds refused_ set with the same
    // owner and rate.
    if (streaming_ && header_rate != rate_) stop();
    // A stream refused for its rate is not tried again until it changes.
    if (!streaming_ && !(refused_ && read.owner == owner_ && header_rate == rate_)) {
      start(read.owner, header_rate, now_ns);
    }
    if (streaming_) {
      bridge_.note_block(read.frames);
      bridge_.add_frames(read.first_frame, std::span(frames_).first(read.frames));
    }
    last_frames_ms_ = now_ms;
  } else if (streaming_ && audio::as_signed(now_ms - last_frames_ms_) >= kStallMs) {
    ++counts_.stalls;
    stop();
  }

  if (streaming_ && now_ns >= next_estimate_ns_) {
    next_estimate_ns_ = now_ns + kEstimateEveryNs;
    const consumer::ClockEstimate e = clock_.estimate();
    // The estimate may still describe an earlier owner or rate, whose line would not fit this
    // stream.
    if (e.valid && e.owner == owner_ && e.nominal_rate == rate_) {
      bridge_.set_line(ProducerLine{e.anchor_frame, e.anchor_ns, e.ns_per_frame, e.span_seconds, e.resets});
    }
  }
  for (std::size_t i = 0; i < midi_read.events; ++i) {
    const consumer::MidiEvent& e = events_[i];
    // Events outside a stream or from another owner are dropped, neither kept for later nor
    // counted.
    if (!streaming_ || e.owner != owner_) continue;
    bridge_.add_midi(e.port, e.status, e.data1, e.data2, e.position);
    ++counts_.midi_events;
  }
  bridge_.turn(now_ns);
  return true;
}

}  // namespace qz::jack
