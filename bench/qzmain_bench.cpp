// The audio tap's perform routine with capture open, and its ring copy
// alone, against other ways of moving the same stereo blocks into a ring of
// the same size: the bare interleaving loop the compiler makes of plain
// stores, that loop vectorised by hand for AVX2, memcpy of frames converted
// beforehand, JACK's lock-free ringbuffer (interleaved, and as two mono
// rings) and our copy as it was, two relaxed float stores a frame. Every
// case streams through its own ring of kRingFrames frames. Read each case
// against the others at the same block size, in the same run.
//
// Perform is the routine of the built plug-in file (qzmain~.so), loaded by
// the stand-in host as the host loads it and called as the host calls it:
// the code that ships, where the linker placed it. The loops compiled into
// this program run at several placements instead ("shift:N": the loop
// starts about N bytes past a 64-byte boundary), since the speed of a short
// loop can hang on where it lands; the report gives the spread.
#include <benchmark/benchmark.h>
#include <jack/ringbuffer.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "bench/stereo_input.h"
#include "bridge/audio_region.h"
#include "host/runner.h"
#include "platform/clock.h"
#include "platform/section.h"
#include "qzmain/ring_copy.h"

namespace {

using namespace qz::audio;

// The consumer moves the deadline about this often, in blocks.
constexpr std::int64_t kDeadlineRefreshBlocks = 256;
constexpr std::size_t kRingBytes = kRingFrames * kFrameSize;
constexpr double kSampleRate = 48000;

using Input = qz::bench::StereoInput;

// The region the plug-in opens by name, mapped by this program as a
// consumer maps it: to open capture and to check what was written.
struct ConsumerView {
  ConsumerView() {
    section = qz::platform::section_open(kSectionName, kSectionSize);
    if (section != nullptr) view = static_cast<AudioRegion*>(qz::platform::section_map(section, kSectionSize));
  }
  ~ConsumerView() {
    if (view != nullptr) qz::platform::section_unmap(view, kSectionSize);
    if (section != nullptr) qz::platform::section_close(section);
  }
  ConsumerView(const ConsumerView&) = delete;
  ConsumerView& operator=(const ConsumerView&) = delete;
  void open_capture() { view->header.capture_deadline.store(qz::platform::tick_ms() + 2000); }
  qz::platform::Section* section = nullptr;
  AudioRegion* view = nullptr;
};

// The built plug-in, loaded once per process, as the host does.
bool plugin_loaded(std::string* error) {
  static std::string load_error;
  static const bool loaded = qz::host::load_plugin(QZ_BENCH_PLUGIN_DIR "/" + qz::host::plugin_file_name("qzmain~"),
                                                   &load_error);
  *error = load_error;
  return loaded;
}

// An object of the plug-in, its signal chain built at 48 kHz: each run makes
// its own (a new token) and frees it at the end, which releases the region.
void Perform(benchmark::State& state) {
  const std::int64_t frames = state.range(0);
  std::string error;
  if (!plugin_loaded(&error)) {
    state.SkipWithError(("cannot load the plug-in: " + error).c_str());
    return;
  }
  Input input(frames);
  ConsumerView region;
  void* object = qz::host::create_object("qzmain~");
  if (region.view == nullptr || object == nullptr || !qz::host::dsp(object, kSampleRate, frames)) {
    state.SkipWithError("cannot make a qzmain~ object on the region");
    if (object != nullptr) qz::host::free_object(object);
    return;
  }
  const qz::host::PerformRoutine perform = qz::host::perform_routines(object).front();
  const auto block = [&] {
    perform.routine(perform.object, nullptr, input.ins, 2, nullptr, 0, static_cast<long>(frames), 0,
                    perform.userparam);
  };
  block();  // claims
  region.open_capture();
  std::int64_t blocks = 0;
  for (auto _ : state) {
    block();
    if (++blocks % kDeadlineRefreshBlocks == 0) region.open_capture();
  }
  if (region.view->header.write_index.load() != static_cast<std::uint64_t>(blocks * frames))
    state.SkipWithError("capture closed during the run: not every block was written");
  qz::host::free_object(object);
  state.SetItemsProcessed(blocks * frames);
}

// Places the code after it Shift bytes past a 64-byte boundary: a jump over
// padding, the same jump at every Shift, so that only the placement differs.
template <int Shift>
[[gnu::always_inline]] inline void place_code() {
  asm volatile("jmp 1f\n\t.p2align 6, 0xcc\n\t.skip %c0, 0xcc\n1:" : : "i"(Shift));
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

// perform's copy on its own: no header word, no tick. Flattened, so that
// each placement has a copy of its own rather than a call to one.
template <int Shift>
[[gnu::noinline, gnu::flatten]] void ring_copy(AudioRegion& region, std::uint64_t w, const Input& in) {
  place_code<Shift>();
  copy_block(region, w, in.left.data(), in.right.data(), in.frames());
}
template <int Shift>
void RingCopy(benchmark::State& state) {
  auto region = std::make_unique<AudioRegion>();
  run_copy(state, [&](const Input& in, std::uint64_t w) { ring_copy<Shift>(*region, w, in); });
}

// The copy as it was: each float its own relaxed atomic store.
template <int Shift>
[[gnu::noinline]] void float_stores(AudioRegion& region, std::uint64_t w, const Input& in) {
  place_code<Shift>();
  for (std::uint64_t k = 0; k < in.frames(); ++k) {
    AudioFrame& slot = region.ring[(w + k) & kRingMask];
    std::atomic_ref<float>(slot.left).store(static_cast<float>(in.left[k]), std::memory_order_relaxed);
    std::atomic_ref<float>(slot.right).store(static_cast<float>(in.right[k]), std::memory_order_relaxed);
  }
}
template <int Shift>
void FloatStores(benchmark::State& state) {
  auto region = std::make_unique<AudioRegion>();
  run_copy(state, [&](const Input& in, std::uint64_t w) { float_stores<Shift>(*region, w, in); });
}

// Plain stores, as a tap that ignored its readers could write them.
template <int Shift>
[[gnu::noinline]] void bare_scalar_loop(AudioFrame* ring, std::uint64_t w, const Input& in) {
  place_code<Shift>();
  for (std::uint64_t k = 0; k < in.frames(); ++k) {
    AudioFrame& slot = ring[(w + k) & kRingMask];
    slot.left = static_cast<float>(in.left[k]);
    slot.right = static_cast<float>(in.right[k]);
  }
}
template <int Shift>
void BareScalarLoop(benchmark::State& state) {
  std::vector<AudioFrame> ring(kRingFrames);
  run_copy(state, [&](const Input& in, std::uint64_t w) {
    bare_scalar_loop<Shift>(ring.data(), w, in);
    benchmark::DoNotOptimize(ring.data());
  });
}

#if defined(__x86_64__)
// Four frames at a time in one 32-byte store, over the contiguous runs of the
// ring the block covers: the limit of the hardware for this job.
template <int Shift>
[[gnu::noinline, gnu::target("avx2")]] void vectorised_copy(AudioFrame* ring, std::uint64_t w, const double* left,
                                                            const double* right, std::uint64_t frames) {
  place_code<Shift>();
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

template <int Shift>
void VectorisedLoop(benchmark::State& state) {
  if (!__builtin_cpu_supports("avx2")) {
    state.SkipWithError("this processor has no AVX2");
    return;
  }
  std::vector<AudioFrame> ring(kRingFrames);
  run_copy(state, [&](const Input& in, std::uint64_t w) {
    vectorised_copy<Shift>(ring.data(), w, in.left.data(), in.right.data(), in.frames());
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
template <int Shift>
[[gnu::noinline]] void jack_interleaved(JackRing& ring, float* scratch, const Input& in) {
  place_code<Shift>();
  for (std::size_t k = 0; k < in.frames(); ++k) {
    scratch[2 * k] = static_cast<float>(in.left[k]);
    scratch[2 * k + 1] = static_cast<float>(in.right[k]);
  }
  ring.write(scratch, 2 * in.frames() * sizeof(float));
}
template <int Shift>
void JackInterleaved(benchmark::State& state) {
  JackRing ring(kRingBytes);
  std::vector<float> scratch(2 * static_cast<std::size_t>(state.range(0)));
  run_copy(state, [&](const Input& in, std::uint64_t) { jack_interleaved<Shift>(ring, scratch.data(), in); });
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

using Case = void (*)(benchmark::State&);

void add_case(const std::string& name, Case run) {
  benchmark::RegisterBenchmark(name.c_str(), run)->Arg(64)->Arg(512)->Arg(4096);
}

// Each compiled loop at four placements, 16 bytes apart.
template <template <int> class Family>
void add_placements(const std::string& name) {
  add_case(name + "/shift:0", Family<0>::run);
  add_case(name + "/shift:16", Family<16>::run);
  add_case(name + "/shift:32", Family<32>::run);
  add_case(name + "/shift:48", Family<48>::run);
}

#define QZ_PLACED_CASE(name)            \
  template <int Shift>                  \
  struct name##Case {                   \
    static void run(benchmark::State& state) { name<Shift>(state); } \
  }
QZ_PLACED_CASE(RingCopy);
QZ_PLACED_CASE(FloatStores);
QZ_PLACED_CASE(BareScalarLoop);
QZ_PLACED_CASE(JackInterleaved);
#if defined(__x86_64__)
QZ_PLACED_CASE(VectorisedLoop);
#endif

void register_cases() {
  add_case("Perform", Perform);
  add_placements<RingCopyCase>("RingCopy");
  add_placements<FloatStoresCase>("FloatStores");
  add_placements<BareScalarLoopCase>("BareScalarLoop");
#if defined(__x86_64__)
  add_placements<VectorisedLoopCase>("VectorisedLoop");
#endif
  add_case("Memcpy", Memcpy);
  add_placements<JackInterleavedCase>("JackInterleaved");
  add_case("JackTwoMono", JackTwoMono);
}

}  // namespace

// A session of this run's own, removed at the end: the plug-in's objects
// must never meet a real session's region.
int main(int argc, char** argv) {
  const std::string session = "bench-qzmain-" + std::to_string(qz::platform::process_id());
  setenv("QZ_SESSION", session.c_str(), 1);
  register_cases();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  qz::platform::section_remove(kSectionName);
  return 0;
}
