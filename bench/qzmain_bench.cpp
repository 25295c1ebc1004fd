// The audio tap's perform routine with capture open, and its ring copy
// alone, against other ways of moving the same stereo blocks into a ring of
// the same size: the bare interleaving loop the compiler makes of plain
// stores, that loop vectorised by hand for AVX2, memcpy of frames converted
// beforehand, JACK's lock-free ringbuffer (interleaved, and as two mono
// rings) and our copy as it was, two relaxed float stores a frame. Every
// case streams through its own ring of kRingFrames frames. Read each case
// against the others at the same block size, in the same run.
#include <benchmark/benchmark.h>
#include <jack/ringbuffer.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "bridge/audio_region.h"
#include "platform/clock.h"
#include "qzmain/audio_tap.h"
#include "qzmain/ring_copy.h"

namespace {

using namespace qz::audio;

constexpr std::uint64_t kToken = 0x2468'ACE0'0000'0001;
// The consumer moves the deadline about this often, in blocks.
constexpr std::int64_t kDeadlineRefreshBlocks = 256;
constexpr std::size_t kRingBytes = kRingFrames * kFrameSize;

struct Input {
  explicit Input(std::int64_t frames) : left(static_cast<std::size_t>(frames)), right(left.size()) {
    for (std::size_t k = 0; k < left.size(); ++k) {
      left[k] = 0.001 * static_cast<double>(k);
      right[k] = -left[k];
    }
    ins[0] = left.data();
    ins[1] = right.data();
  }
  std::uint64_t frames() const { return left.size(); }
  std::vector<double> left;
  std::vector<double> right;
  const double* ins[2];
};

void open_capture(AudioRegion& region) { region.header.capture_deadline.store(qz::platform::tick_ms() + 2000); }

void Perform(benchmark::State& state) {
  const std::int64_t frames = state.range(0);
  const Input input(frames);
  auto region = std::make_unique<AudioRegion>();  // zeroed: every page resident
  std::int64_t frame_total = 0;
  perform_block(region.get(), kToken, 48000, frame_total, qz::platform::tick_ms, input.ins, 2, frames);  // claims
  open_capture(*region);
  std::int64_t blocks = 0;
  for (auto _ : state) {
    perform_block(region.get(), kToken, 48000, frame_total, qz::platform::tick_ms, input.ins, 2, frames);
    if (++blocks % kDeadlineRefreshBlocks == 0) open_capture(*region);
  }
  if (region->header.write_index.load() != static_cast<std::uint64_t>(blocks * frames))
    state.SkipWithError("capture closed during the run: not every block was written");
  state.SetItemsProcessed(blocks * frames);
}

// The loop a baseline runs per block, writing frames [w, w + n) of a ring.
template <typename Copy>
void run_copy(benchmark::State& state, Copy copy) {
  const Input input(state.range(0));
  std::uint64_t w = 0;
  for (auto _ : state) {
    copy(input, w);
    w += input.frames();
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

// perform's copy on its own: no header word, no tick.
void RingCopy(benchmark::State& state) {
  auto region = std::make_unique<AudioRegion>();
  run_copy(state, [&](const Input& in, std::uint64_t w) {
    copy_block(*region, w, in.left.data(), in.right.data(), in.frames());
  });
}

// The copy as it was: each float its own relaxed atomic store.
void FloatStores(benchmark::State& state) {
  auto region = std::make_unique<AudioRegion>();
  run_copy(state, [&](const Input& in, std::uint64_t w) {
    for (std::uint64_t k = 0; k < in.frames(); ++k) {
      AudioFrame& slot = region->ring[(w + k) & kRingMask];
      std::atomic_ref<float>(slot.left).store(static_cast<float>(in.left[k]), std::memory_order_relaxed);
      std::atomic_ref<float>(slot.right).store(static_cast<float>(in.right[k]), std::memory_order_relaxed);
    }
  });
}

// Plain stores, as a tap that ignored its readers could write them.
void BareScalarLoop(benchmark::State& state) {
  std::vector<AudioFrame> ring(kRingFrames);
  run_copy(state, [&](const Input& in, std::uint64_t w) {
    for (std::uint64_t k = 0; k < in.frames(); ++k) {
      AudioFrame& slot = ring[(w + k) & kRingMask];
      slot.left = static_cast<float>(in.left[k]);
      slot.right = static_cast<float>(in.right[k]);
    }
    benchmark::DoNotOptimize(ring.data());
  });
}

#if defined(__x86_64__)
// Four frames at a time in one 32-byte store, over the contiguous runs of the
// ring the block covers: the limit of the hardware for this job.
[[gnu::target("avx2")]] void vectorised_copy(AudioFrame* ring, std::uint64_t w, const double* left,
                                             const double* right, std::uint64_t frames) {
  std::uint64_t k = 0;
  while (k < frames) {
    const std::uint64_t start = (w + k) & kRingMask;
    const std::uint64_t run = std::min(kRingFrames - start, frames - k);
    float* out = &ring[start].left;
    std::uint64_t j = 0;
    for (; j + 4 <= run; j += 4) {
      const __m128 l = _mm256_cvtpd_ps(_mm256_loadu_pd(left + k + j));
      const __m128 r = _mm256_cvtpd_ps(_mm256_loadu_pd(right + k + j));
      _mm256_storeu_ps(out + 2 * j, _mm256_set_m128(_mm_unpackhi_ps(l, r), _mm_unpacklo_ps(l, r)));
    }
    for (; j < run; ++j) {
      out[2 * j] = static_cast<float>(left[k + j]);
      out[2 * j + 1] = static_cast<float>(right[k + j]);
    }
    k += run;
  }
}

void VectorisedLoop(benchmark::State& state) {
  if (!__builtin_cpu_supports("avx2")) {
    state.SkipWithError("this processor has no AVX2");
    return;
  }
  std::vector<AudioFrame> ring(kRingFrames);
  run_copy(state, [&](const Input& in, std::uint64_t w) {
    vectorised_copy(ring.data(), w, in.left.data(), in.right.data(), in.frames());
    benchmark::DoNotOptimize(ring.data());
  });
}
#endif

// Frames already converted, moved with memcpy in at most two runs.
void Memcpy(benchmark::State& state) {
  std::vector<AudioFrame> ring(kRingFrames);
  const auto n = static_cast<std::uint64_t>(state.range(0));
  std::vector<AudioFrame> converted(n, AudioFrame{0.5f, -0.5f});
  run_copy(state, [&](const Input&, std::uint64_t w) {
    const std::uint64_t start = w & kRingMask;
    const std::uint64_t first_run = std::min(kRingFrames - start, n);
    std::memcpy(&ring[start], converted.data(), first_run * kFrameSize);
    std::memcpy(&ring[0], converted.data() + first_run, (n - first_run) * kFrameSize);
    benchmark::DoNotOptimize(ring.data());
  });
}

// A JACK ringbuffer of the ring's size, created with its pages touched once
// (as a lap of writing would), drained whenever the next block would not fit:
// a reader that keeps up, at the least cost to the writer.
struct JackRing {
  explicit JackRing(std::size_t bytes) : rb(jack_ringbuffer_create(bytes)) {
    std::memset(rb->buf, 0, rb->size);
  }
  ~JackRing() { jack_ringbuffer_free(rb); }
  JackRing(const JackRing&) = delete;
  JackRing& operator=(const JackRing&) = delete;
  void write(const void* data, std::size_t bytes) {
    if (jack_ringbuffer_write_space(rb) < bytes) jack_ringbuffer_read_advance(rb, jack_ringbuffer_read_space(rb));
    jack_ringbuffer_write(rb, static_cast<const char*>(data), bytes);
  }
  jack_ringbuffer_t* rb;
};

// How a JACK client moves a stereo block: convert to an interleaved scratch
// buffer, then one jack_ringbuffer_write.
void JackInterleaved(benchmark::State& state) {
  JackRing ring(kRingBytes);
  std::vector<float> scratch(2 * static_cast<std::size_t>(state.range(0)));
  run_copy(state, [&](const Input& in, std::uint64_t) {
    for (std::size_t k = 0; k < in.frames(); ++k) {
      scratch[2 * k] = static_cast<float>(in.left[k]);
      scratch[2 * k + 1] = static_cast<float>(in.right[k]);
    }
    ring.write(scratch.data(), scratch.size() * sizeof(float));
  });
}

// The same with one ringbuffer per channel, each half the size.
void JackTwoMono(benchmark::State& state) {
  JackRing left_ring(kRingBytes / 2);
  JackRing right_ring(kRingBytes / 2);
  std::vector<float> scratch(static_cast<std::size_t>(state.range(0)));
  const std::size_t bytes = scratch.size() * sizeof(float);
  run_copy(state, [&](const Input& in, std::uint64_t) {
    for (std::size_t k = 0; k < in.frames(); ++k) scratch[k] = static_cast<float>(in.left[k]);
    left_ring.write(scratch.data(), bytes);
    for (std::size_t k = 0; k < in.frames(); ++k) scratch[k] = static_cast<float>(in.right[k]);
    right_ring.write(scratch.data(), bytes);
  });
}

#define QZ_BLOCK_SIZES Arg(64)->Arg(512)->Arg(4096)
BENCHMARK(Perform)->QZ_BLOCK_SIZES;
BENCHMARK(RingCopy)->QZ_BLOCK_SIZES;
BENCHMARK(FloatStores)->QZ_BLOCK_SIZES;
BENCHMARK(BareScalarLoop)->QZ_BLOCK_SIZES;
#if defined(__x86_64__)
BENCHMARK(VectorisedLoop)->QZ_BLOCK_SIZES;
#endif
BENCHMARK(Memcpy)->QZ_BLOCK_SIZES;
BENCHMARK(JackInterleaved)->QZ_BLOCK_SIZES;
BENCHMARK(JackTwoMono)->QZ_BLOCK_SIZES;

}  // namespace

BENCHMARK_MAIN();
