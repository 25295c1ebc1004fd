// The audio tap's perform routine with capture open, against the least any
// tap must do: a plain copy of the same frames into a ring of the same
// shape. Read Perform/N against PlainCopy/N of the same run.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "bridge/audio_region.h"
#include "platform/clock.h"
#include "qzmain/audio_tap.h"

namespace {

using namespace qz::audio;

constexpr std::uint64_t kToken = 0x2468'ACE0'0000'0001;
// The consumer moves the deadline about this often, in blocks.
constexpr std::int64_t kDeadlineRefreshBlocks = 256;

struct Input {
  explicit Input(std::int64_t frames) : left(static_cast<std::size_t>(frames)), right(left.size()) {
    for (std::size_t k = 0; k < left.size(); ++k) {
      left[k] = 0.001 * static_cast<double>(k);
      right[k] = -left[k];
    }
    ins[0] = left.data();
    ins[1] = right.data();
  }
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

void PlainCopy(benchmark::State& state) {
  const std::int64_t frames = state.range(0);
  const Input input(frames);
  std::vector<AudioFrame> ring(kRingFrames);
  std::uint64_t write_index = 0;
  const auto count = static_cast<std::uint64_t>(frames);
  for (auto _ : state) {
    const double* left = input.ins[0];
    const double* right = input.ins[1];
    for (std::uint64_t k = 0; k < count; ++k) {
      AudioFrame& slot = ring[(write_index + k) & kRingMask];
      slot.left = static_cast<float>(left[k]);
      slot.right = static_cast<float>(right[k]);
    }
    write_index += count;
    benchmark::DoNotOptimize(ring.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * frames);
}

BENCHMARK(PlainCopy)->Arg(64)->Arg(512);
BENCHMARK(Perform)->Arg(64)->Arg(512);

}  // namespace

BENCHMARK_MAIN();
