// The MIDI tap's integer routine, per byte, with the platform clock the
// plug-in uses. Read the posting cases against RealTimeByte (the first test
// and nothing else) and CaptureClosed (a whole message, no clock read).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>

#include "bridge/audio_region.h"
#include "bridge/midi_region.h"
#include "platform/clock.h"
#include "qzmidi/midi_tap.h"

namespace {

constexpr std::uint64_t kToken = 0x1357'9BDF'0000'0001;

// One pair of regions for every benchmark and thread: the threaded case
// contends on next sequence like taps of several processes do.
struct Regions {
  Regions() {
    audio->owner_token.store(kToken);
    audio->write_index.store(4096);
    midi->header.accepted_owner.store(kToken);
  }
  void set_capture(bool open) {
    audio->capture_deadline.store(open ? qz::platform::tick_ms() + 3'600'000 : 0);
    midi->header.accepted_owner.store(open ? kToken : 0);
  }
  std::unique_ptr<qz::audio::AudioHeader> audio = std::make_unique<qz::audio::AudioHeader>();
  std::unique_ptr<qz::midi::MidiRegion> midi = std::make_unique<qz::midi::MidiRegion>();
};

Regions& regions() {
  static Regions r;
  return r;
}

void feed(benchmark::State& state, bool capture_open, std::int64_t first, std::int64_t second) {
  Regions& r = regions();
  if (state.thread_index() == 0) r.set_capture(capture_open);
  qz::midi::ByteParser parser;
  const auto port = static_cast<std::int32_t>(state.thread_index() % qz::midi::kPorts + 1);
  qz::midi::receive_int(parser, port, 0x90, r.audio.get(), r.midi.get(), qz::platform::tick_ms);
  for (auto _ : state) {
    qz::midi::receive_int(parser, port, first, r.audio.get(), r.midi.get(), qz::platform::tick_ms);
    qz::midi::receive_int(parser, port, second, r.audio.get(), r.midi.get(), qz::platform::tick_ms);
  }
  state.SetItemsProcessed(2 * state.iterations());
}

// Two timing clock bytes: both leave at the first test.
void RealTimeByte(benchmark::State& state) { feed(state, true, 0xF8, 0xFE); }
// Two data bytes completing a note-on under running status, capture closed
// by the accepted owner: the message stops before the clock is read.
void CaptureClosed(benchmark::State& state) { feed(state, false, 60, 100); }
// The same message posted: clock read, sequence taken, slot written.
void Posted(benchmark::State& state) { feed(state, true, 60, 100); }

BENCHMARK(RealTimeByte);
BENCHMARK(CaptureClosed);
BENCHMARK(Posted);
BENCHMARK(Posted)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
