// The MIDI tap, per byte and per posted message, with the platform clock the
// plug-in uses.
//
// Bytes: read the posting cases against RealTimeByte (the first test and
// nothing else) and CaptureClosed (a whole message, no clock read).
//
// Messages, at 1, 2, 4 and 8 threads posting into one ring: Post (every gate,
// the clock, the sequence number and the slot under its commit word) against
// a bare fetch_add on one shared word (the least any ring of several writers
// does), a ring of the same slot layout under a std::mutex, and JACK's
// ringbuffer under a std::mutex (it allows one writer only). Every peer
// passes Post's gates (owner, accepted owner, the clock and the deadline) and
// reads the audio write index as Post does, before it takes its lock, so
// that the lock guards what Post's sequence number and commit word guard and
// nothing more: the gates and the clock run in parallel in every case, and a
// peer's thread does not hold the lock through them. Thread i runs on
// the i-th CPU the process may use (taskset chooses them), so that a case at
// n threads always has n CPUs of its own instead of whatever the scheduler
// picks on each run.
#include <benchmark/benchmark.h>
#include <jack/ringbuffer.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "bridge/audio_region.h"
#include "bridge/midi_region.h"
#include "platform/clock.h"
#include "qzmidi/midi_tap.h"

namespace {

using qz::midi::EventSlot;

constexpr std::uint64_t kToken = 0x1357'9BDF'0000'0001;
constexpr std::int32_t kNoteOn = 0x90;

// One pair of regions for every benchmark and thread: the threaded cases
// contend on next sequence like taps of several processes do.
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

// The CPUs the process was started on, read before any thread is pinned.
const std::vector<int>& allowed_cpus() {
  static const std::vector<int> cpus = [] {
    std::vector<int> list;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
      for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(static_cast<std::size_t>(cpu), &set)) list.push_back(cpu);
    }
    return list;
  }();
  return cpus;
}
[[maybe_unused]] const bool g_cpus_read_at_start = !allowed_cpus().empty();

void pin_thread(const benchmark::State& state) {
  const std::vector<int>& cpus = allowed_cpus();
  if (cpus.empty()) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(static_cast<std::size_t>(cpus[static_cast<std::size_t>(state.thread_index()) % cpus.size()]), &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

std::int32_t port_of(const benchmark::State& state) {
  return static_cast<std::int32_t>(state.thread_index() % qz::midi::kPorts + 1);
}

void feed(benchmark::State& state, bool capture_open, std::int64_t first, std::int64_t second) {
  Regions& r = regions();
  if (state.thread_index() == 0) r.set_capture(capture_open);
  qz::midi::ByteParser parser;
  const std::int32_t port = port_of(state);
  qz::midi::receive_int(parser, port, kNoteOn, r.audio.get(), r.midi.get(), qz::platform::tick_ms);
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

// One message per iteration and thread.
void Post(benchmark::State& state) {
  pin_thread(state);
  Regions& r = regions();
  if (state.thread_index() == 0) r.set_capture(true);
  const std::int32_t port = port_of(state);
  for (auto _ : state)
    benchmark::DoNotOptimize(qz::midi::post_message(r.audio.get(), r.midi.get(), port, kNoteOn, 60, 100,
                                                    qz::platform::tick_ms));
  state.SetItemsProcessed(state.iterations());
}

// The event a peer stores: the fields of a slot of the region, in its layout,
// the commit word included, as plain words (a peer's lock orders them).
struct PlainEvent {
  std::uint64_t commit;
  std::uint64_t owner;
  std::uint64_t position;
  std::uint32_t message;
  std::uint32_t reserved;
};
static_assert(sizeof(PlainEvent) == sizeof(EventSlot));

// What a message must pass before it takes a slot, and what it stamps the
// slot with: Post's gates, in Post's order, on the same header words.
struct Gated {
  bool passed = false;
  std::uint64_t owner = 0;
  std::uint64_t position = 0;
};

Gated pass_gates() {
  const Regions& r = regions();
  Gated g;
  g.owner = r.audio->owner_token.load();
  if (g.owner == 0 || r.midi->header.accepted_owner.load() != g.owner) return g;
  const std::uint64_t now = qz::platform::tick_ms();
  if (qz::audio::as_signed(r.audio->capture_deadline.load()) < qz::audio::as_signed(now)) return g;
  g.position = r.audio->write_index.load();
  g.passed = true;
  return g;
}

PlainEvent event_of(const Gated& gated, std::int32_t port, std::uint64_t sequence) {
  return {sequence + 1, gated.owner, gated.position,
          qz::midi::pack_message(static_cast<std::uint32_t>(port), kNoteOn, 60, 100), 0};
}

void FetchAdd(benchmark::State& state) {
  pin_thread(state);
  static std::atomic<std::uint64_t> next{0};
  for (auto _ : state) benchmark::DoNotOptimize(next.fetch_add(1));
  state.SetItemsProcessed(state.iterations());
}

// A ring of the region's slot layout in which a mutex does the work of the
// sequence number and the commit words.
struct MutexRing {
  std::mutex mutex;
  std::uint64_t next = 0;
  std::unique_ptr<PlainEvent[]> slots = std::make_unique<PlainEvent[]>(qz::midi::kRingSlots);
};

void MutexRingPost(benchmark::State& state) {
  pin_thread(state);
  static MutexRing ring;
  if (state.thread_index() == 0) regions().set_capture(true);
  const std::int32_t port = port_of(state);
  for (auto _ : state) {
    const Gated gated = pass_gates();
    if (!gated.passed) {
      state.SkipWithError("capture closed: a peer must pass the gates as Post does");
      break;
    }
    const std::lock_guard<std::mutex> lock(ring.mutex);
    const std::uint64_t sequence = ring.next++;
    ring.slots[sequence & qz::midi::kRingMask] = event_of(gated, port, sequence);
  }
  state.SetItemsProcessed(state.iterations());
}

// A JACK ringbuffer of the MIDI ring's size under a mutex, drained whenever
// the next event would not fit (a reader that keeps up).
struct JackMutexRing {
  JackMutexRing() : rb(jack_ringbuffer_create(qz::midi::kRingSlots * sizeof(PlainEvent))) {}
  ~JackMutexRing() { jack_ringbuffer_free(rb); }
  JackMutexRing(const JackMutexRing&) = delete;
  JackMutexRing& operator=(const JackMutexRing&) = delete;
  std::mutex mutex;
  std::uint64_t next = 0;
  jack_ringbuffer_t* rb;
};

void JackMutexPost(benchmark::State& state) {
  pin_thread(state);
  static JackMutexRing ring;
  if (state.thread_index() == 0) regions().set_capture(true);
  const std::int32_t port = port_of(state);
  for (auto _ : state) {
    const Gated gated = pass_gates();
    if (!gated.passed) {
      state.SkipWithError("capture closed: a peer must pass the gates as Post does");
      break;
    }
    const std::lock_guard<std::mutex> lock(ring.mutex);
    const PlainEvent e = event_of(gated, port, ring.next++);
    if (jack_ringbuffer_write_space(ring.rb) < sizeof e)
      jack_ringbuffer_read_advance(ring.rb, jack_ringbuffer_read_space(ring.rb));
    jack_ringbuffer_write(ring.rb, reinterpret_cast<const char*>(&e), sizeof e);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(RealTimeByte);
BENCHMARK(CaptureClosed);
BENCHMARK(Posted);
BENCHMARK(Post)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(FetchAdd)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(MutexRingPost)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(JackMutexPost)->ThreadRange(1, 8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
