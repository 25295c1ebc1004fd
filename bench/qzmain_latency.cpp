// Worst cases of the audio thread, which a mean hides: the time of each of
// many 64-frame blocks of perform while a reader process reads the ring, and
// the same for JACK's ringbuffer (in shared memory, locked, read by a
// process of its own); and the page faults that the writing thread takes
// over a full lap of the ring after creation, for our region and for a JACK
// ringbuffer with and without its memory locked.
//
//   qzmain_latency [--blocks N] [--rounds R] [--writer-cpu C] [--reader-cpu C]
//
// Prints one JSON object (scripts/bench.sh turns it into a table). Times are
// nanoseconds of the steady clock around each block, the clock's own cost
// included; "timer" is that cost alone, measured the same way. Each reader
// case runs R rounds of N blocks, ours and JACK's in turn, so that round i
// of both meets the same state of the machine.
#include <jack/ringbuffer.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/stereo_input.h"
#include "bridge/audio_region.h"
#include "consumer/audio_reader.h"
#include "platform/clock.h"
#include "platform/prefault.h"
#include "platform/section.h"
#include "qzmain/audio_tap.h"

namespace {

using namespace qz::audio;

constexpr std::uint64_t kToken = 0x2468'ACE0'0000'0001;
constexpr std::int64_t kBlockFrames = 64;
constexpr std::uint64_t kLapBlocks = kRingFrames / kBlockFrames;
constexpr std::int64_t kDeadlineRefreshBlocks = 256;
constexpr std::size_t kRingBytes = kRingFrames * kFrameSize;
// A reader takes all that is new, up to a whole ring, at each read.
constexpr std::size_t kReaderChunkFrames = kRingFrames;
// A reader that sleeps this long between reads still keeps up with a writer
// that runs blocks back to back (the ring holds about 0.5 ms of them).
constexpr std::int64_t kPacedReaderPauseUs = 50;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "qzmain_latency: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

void pin_to(int cpu) {
  if (cpu < 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(static_cast<std::size_t>(cpu), &set);
  if (sched_setaffinity(0, sizeof set, &set) != 0) fail("sched_setaffinity");
}

std::int64_t faults_of_this_thread() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt + usage.ru_majflt;
}

// Shared between the writer and its reader process.
struct ReaderControl {
  std::atomic<int> ready;
  std::atomic<int> stop;
  std::atomic<std::uint64_t> frames_read;
  std::atomic<std::uint64_t> frames_lost;  // due but overwritten before the reader got them
  std::atomic<std::int64_t> pause_us;  // between reads; 0: read without pause
};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<std::uint64_t>::is_always_lock_free);

template <typename T>
T* shared_anonymous(std::size_t bytes) {
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) fail("mmap");
  return static_cast<T*>(p);
}

// What one read of a reader took from its ring.
struct ReadCount {
  std::uint64_t frames = 0;
  std::uint64_t lost = 0;
};

// Starts a child process on `cpu` that makes its reader with
// `make_read_once()` and calls it, as fast as it can, until told to stop.
// Returns the child's pid once it is reading.
template <typename MakeReadOnce>
pid_t start_reader(ReaderControl& control, int cpu, MakeReadOnce make_read_once) {
  control.ready.store(0);
  control.stop.store(0);
  control.frames_read.store(0);
  control.frames_lost.store(0);
  const pid_t pid = fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    pin_to(cpu);
    auto read_once = make_read_once();
    control.ready.store(1);
    ReadCount total;
    const auto add = [&](ReadCount once) {
      total.frames += once.frames;
      total.lost += once.lost;
    };
    const timespec pause{0, control.pause_us.load() * 1000};
    while (control.stop.load(std::memory_order_relaxed) == 0) {
      add(read_once());
      if (pause.tv_nsec != 0) nanosleep(&pause, nullptr);
    }
    add(read_once());  // what the writer's last blocks left
    control.frames_read.store(total.frames);
    control.frames_lost.store(total.lost);
    _exit(0);
  }
  while (control.ready.load() == 0) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      std::fprintf(stderr, "qzmain_latency: the reader process ended before it could read\n");
      std::exit(1);
    }
    sched_yield();
  }
  return pid;
}

ReadCount stop_reader(ReaderControl& control, pid_t pid) {
  control.stop.store(1);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "qzmain_latency: the reader process failed\n");
    std::exit(1);
  }
  return {control.frames_read.load(), control.frames_lost.load()};
}

// One block of kBlockFrames frames.
struct Input : qz::bench::StereoInput {
  Input() : StereoInput(kBlockFrames) {}
};

// The duration of each of `blocks` calls of `block(i)`, in ns.
template <typename Block>
std::vector<std::uint32_t> time_blocks(std::uint64_t blocks, Block block) {
  std::vector<std::uint32_t> ns(blocks, 1);  // written now: no fault in the loop
  for (std::uint64_t i = 0; i < blocks; ++i) {
    const auto start = std::chrono::steady_clock::now();
    block(i);
    const auto end = std::chrono::steady_clock::now();
    ns[i] = static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count());
  }
  return ns;
}

std::string percentiles_json(std::vector<std::uint32_t> ns) {
  std::sort(ns.begin(), ns.end());
  const auto at = [&](double q) { return ns[static_cast<std::size_t>(q * static_cast<double>(ns.size() - 1))]; };
  char text[160];
  std::snprintf(text, sizeof text, "{\"p50\": %u, \"p99\": %u, \"p999\": %u, \"max\": %u}", at(0.5), at(0.99),
                at(0.999), ns.back());
  return text;
}

// Our region, as the plug-in opens it: a named section, mapped whole and
// made resident ahead of the audio thread.
struct OwnedRegion {
  OwnedRegion() {
    section = qz::platform::section_open(kSectionName, kSectionSize);
    if (section == nullptr) fail("section_open");
    view = static_cast<AudioRegion*>(qz::platform::section_map(section, kSectionSize));
    if (view == nullptr) fail("section_map");
    if (!qz::platform::prefault_writable(view, kSectionSize)) fail("prefault_writable");
    block();  // claims
    open_capture();
  }
  ~OwnedRegion() {
    release(view, kToken);
    qz::platform::section_unmap(view, kSectionSize);
    qz::platform::section_close(section);
    qz::platform::section_remove(kSectionName);
  }
  OwnedRegion(const OwnedRegion&) = delete;
  OwnedRegion& operator=(const OwnedRegion&) = delete;

  void open_capture() { view->header.capture_deadline.store(qz::platform::tick_ms() + 2000); }
  void block() { perform_block(view, kToken, 48000, frame_total, qz::platform::tick_ms, input.ins, 2, kBlockFrames); }
  void block_keeping_capture_open(std::uint64_t i) {
    if (i % kDeadlineRefreshBlocks == 0) open_capture();
    block();
  }

  qz::platform::Section* section = nullptr;
  AudioRegion* view = nullptr;
  std::int64_t frame_total = 0;
  Input input;
};

// A JACK client's block: convert into interleaved scratch, then write it if
// it fits; a real-time writer cannot wait, so a block that does not fit is
// dropped (and counted).
struct JackWriter {
  explicit JackWriter(jack_ringbuffer_t* ring) : rb(ring), scratch(2 * kBlockFrames) {}
  void block() {
    for (std::size_t k = 0; k < kBlockFrames; ++k) {
      scratch[2 * k] = static_cast<float>(input.left[k]);
      scratch[2 * k + 1] = static_cast<float>(input.right[k]);
    }
    const std::size_t bytes = scratch.size() * sizeof(float);
    if (jack_ringbuffer_write_space(rb) < bytes) {
      ++dropped;
      return;
    }
    jack_ringbuffer_write(rb, reinterpret_cast<const char*>(scratch.data()), bytes);
  }
  jack_ringbuffer_t* rb;
  std::vector<float> scratch;
  Input input;
  std::uint64_t dropped = 0;
};

// How a JACK ringbuffer's memory is made resident before the lap.
enum class JackLock {
  kNone,
  kRingbufferMlock,  // jack_ringbuffer_mlock, as JACK's documentation asks
  kMlockBuffer,      // mlock(2) of the record and the buffer by the caller
};

bool lock_jack_ring(jack_ringbuffer_t* rb, JackLock how) {
  switch (how) {
    case JackLock::kNone:
      return true;
    case JackLock::kRingbufferMlock:
      return jack_ringbuffer_mlock(rb) == 0;
    case JackLock::kMlockBuffer:
      return mlock(rb, sizeof *rb) == 0 && mlock(rb->buf, rb->size) == 0;
  }
  return false;
}

// Faults over one lap of a freshly created JACK ringbuffer of the ring's
// size, drained as it goes, locked as `how` says first.
std::string jack_lap_faults(JackLock how) {
  jack_ringbuffer_t* rb = jack_ringbuffer_create(kRingBytes);
  if (rb == nullptr) fail("jack_ringbuffer_create");
  if (!lock_jack_ring(rb, how)) fail("locking the JACK ringbuffer");
  JackWriter writer(rb);
  writer.block();  // the writer's own scratch, not the ring, may fault first
  jack_ringbuffer_read_advance(rb, jack_ringbuffer_read_space(rb));
  const std::int64_t before = faults_of_this_thread();
  for (std::uint64_t i = 0; i < kLapBlocks; ++i) {
    writer.block();
    jack_ringbuffer_read_advance(rb, jack_ringbuffer_read_space(rb));
  }
  const std::int64_t faults = faults_of_this_thread() - before;
  if (how == JackLock::kMlockBuffer) munlock(rb->buf, rb->size);
  jack_ringbuffer_free(rb);
  return "{\"faults\": " + std::to_string(faults) + "}";
}

// One ring's blocks under one reader: per-block percentiles, the frames the
// reader got and lost, and the blocks the writer had to drop. Our ring never
// refuses a block: a reader that falls too far behind loses frames instead.
// JACK's writer must drop a block that does not fit.
struct LatencyRun {
  std::string percentiles;
  ReadCount read;
  std::uint64_t dropped_blocks = 0;
  std::string json() const {
    return "{\"ns\": " + percentiles + ", \"frames_read\": " + std::to_string(read.frames) +
           ", \"frames_lost\": " + std::to_string(read.lost) + ", \"dropped_blocks\": " +
           std::to_string(dropped_blocks) + "}";
  }
};

LatencyRun perform_under_reader(ReaderControl& control, int reader_cpu, std::uint64_t blocks) {
  OwnedRegion region;
  // The consumer's way in: the region opened by name, read with the reader
  // library.
  const pid_t reader = start_reader(control, reader_cpu, [] {
    qz::platform::Section* section = qz::platform::section_open_existing(kSectionName, kSectionSize);
    const auto* view = static_cast<const AudioRegion*>(qz::platform::section_map(section, kSectionSize));
    if (view == nullptr) _exit(1);
    // The owner here runs as fast as it can, far faster than any device:
    // the reader's tick is made to run as fast (a minute a read), so that
    // the index's pace never looks like a foreign writer's.
    return [audio_reader = qz::consumer::AudioReader(*view), out = std::vector<AudioFrame>(kReaderChunkFrames),
            started = false, fast_tick = std::uint64_t{0}]() mutable {
      fast_tick += 60'000;
      if (!started) {
        audio_reader.start(fast_tick);
        started = true;
      }
      const qz::consumer::AudioRead got = audio_reader.read(out, fast_tick);
      return ReadCount{got.frames, got.lost};
    };
  });
  LatencyRun run;
  run.percentiles = percentiles_json(time_blocks(blocks, [&](std::uint64_t i) { region.block_keeping_capture_open(i); }));
  run.read = stop_reader(control, reader);
  return run;
}

LatencyRun jack_under_reader(ReaderControl& control, int reader_cpu, std::uint64_t blocks) {
  // The ringbuffer's record and its buffer in memory that the reader process
  // shares, set up as jack_ringbuffer_create sets up its own, and locked
  // with mlock(2): jack_ringbuffer_mlock leaves the pages to fault in (see
  // the lap counts).
  const std::size_t bytes = sizeof(jack_ringbuffer_t) + kRingBytes;
  auto* shared = shared_anonymous<unsigned char>(bytes);
  auto* rb = reinterpret_cast<jack_ringbuffer_t*>(shared);
  rb->buf = reinterpret_cast<char*>(shared + sizeof(jack_ringbuffer_t));
  rb->size = kRingBytes;
  rb->size_mask = kRingBytes - 1;
  rb->write_ptr = 0;
  rb->read_ptr = 0;
  rb->mlocked = 0;
  if (!lock_jack_ring(rb, JackLock::kMlockBuffer)) fail("mlock of the JACK ringbuffer");
  JackWriter writer(rb);
  const pid_t reader = start_reader(control, reader_cpu, [rb] {
    return [rb, out = std::vector<char>(kReaderChunkFrames * kFrameSize)]() mutable {
      return ReadCount{jack_ringbuffer_read(rb, out.data(), out.size()) / kFrameSize, 0};
    };
  });
  LatencyRun run;
  run.percentiles = percentiles_json(time_blocks(blocks, [&](std::uint64_t) { writer.block(); }));
  run.read = stop_reader(control, reader);
  run.dropped_blocks = writer.dropped;
  munmap(shared, bytes);
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t blocks = 1'000'000;
  std::uint64_t rounds = 1;
  int writer_cpu = -1;
  int reader_cpu = -1;
  for (int i = 1; i < argc; i += 2) {
    const std::string option = argv[i];
    char* end = nullptr;
    const long value = i + 1 < argc ? std::strtol(argv[i + 1], &end, 10) : -1;
    const bool number = end != nullptr && end != argv[i + 1] && *end == '\0' && value >= 0;
    if (number && option == "--blocks" && value > 0) {
      blocks = static_cast<std::uint64_t>(value);
    } else if (number && option == "--rounds" && value > 0) {
      rounds = static_cast<std::uint64_t>(value);
    } else if (number && option == "--writer-cpu") {
      writer_cpu = static_cast<int>(value);
    } else if (number && option == "--reader-cpu") {
      reader_cpu = static_cast<int>(value);
    } else {
      std::fprintf(stderr, "usage: qzmain_latency [--blocks N] [--rounds R] [--writer-cpu C] [--reader-cpu C]\n");
      return 2;
    }
  }
  // A session of our own: no other tap or consumer meets this region.
  const std::string session = "bench-latency-" + std::to_string(getpid());
  setenv("QZ_SESSION", session.c_str(), 1);
  pin_to(writer_cpu);

  // Page faults first, before any reader process exists: a fork would leave
  // the writer's private pages to be copied on its next write.
  std::string ours_faults;
  {
    OwnedRegion region;
    const std::int64_t before = faults_of_this_thread();
    for (std::uint64_t i = 0; i < kLapBlocks; ++i) region.block_keeping_capture_open(i);
    ours_faults = "{\"faults\": " + std::to_string(faults_of_this_thread() - before) + "}";
  }
  const std::string jack_unlocked_faults = jack_lap_faults(JackLock::kNone);
  const std::string jack_ringbuffer_mlock_faults = jack_lap_faults(JackLock::kRingbufferMlock);
  const std::string jack_mlock_faults = jack_lap_faults(JackLock::kMlockBuffer);

  auto& control = *shared_anonymous<ReaderControl>(sizeof(ReaderControl));
  std::string runs;
  for (const std::int64_t pause_us : {std::int64_t{0}, kPacedReaderPauseUs}) {
    control.pause_us.store(pause_us);
    for (std::uint64_t round = 0; round < rounds; ++round) {
      const LatencyRun ours = perform_under_reader(control, reader_cpu, blocks);
      const LatencyRun jack = jack_under_reader(control, reader_cpu, blocks);
      char head[128];
      std::snprintf(head, sizeof head, "%s    {\"reader_pause_us\": %lld, \"round\": %llu,\n",
                    runs.empty() ? "" : ",\n", static_cast<long long>(pause_us),
                    static_cast<unsigned long long>(round));
      runs += head;
      runs += "     \"perform\": " + ours.json() + ",\n";
      runs += "     \"jack_interleaved\": " + jack.json() + "}";
    }
  }

  std::printf("{\n  \"blocks\": %llu, \"rounds\": %llu, \"block_frames\": %lld, \"writer_cpu\": %d, "
              "\"reader_cpu\": %d,\n",
              static_cast<unsigned long long>(blocks), static_cast<unsigned long long>(rounds),
              static_cast<long long>(kBlockFrames), writer_cpu, reader_cpu);
  std::printf("  \"timer_ns\": %s,\n", percentiles_json(time_blocks(blocks, [](std::uint64_t) {})).c_str());
  std::printf("  \"runs\": [\n%s\n  ],\n", runs.c_str());
  std::printf(
      "  \"lap_page_faults\": {\"perform\": %s,\n    \"jack_unlocked\": %s,\n    \"jack_ringbuffer_mlock\": %s,\n"
      "    \"jack_mlock\": %s}\n}\n",
      ours_faults.c_str(), jack_unlocked_faults.c_str(), jack_ringbuffer_mlock_faults.c_str(), jack_mlock_faults.c_str());
  return 0;
}
