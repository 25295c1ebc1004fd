// The built qzmain~ plug-in's perform routine against the bare scalar loop,
// in one program that loads the plug-in as the host does: natively for the
// .so, and under Wine for the Windows .mxe64, so that the two ratios say
// whether the Windows build and its runtime cost more than the native one.
// Google Benchmark is not built for Windows here, so this is a plain loop of
// interleaved rounds: in each round every block size times perform and the
// scalar loop over the same number of blocks, in alternating order, and the
// report takes the ratio round by round.
//
//   plugin_ratio PLUGIN_DIR [--rounds R]
//
// Prints one JSON object: for each block size, the ns per block of each
// round for perform and for the loop.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/stereo_input.h"
#include "bridge/audio_region.h"
#include "host/runner.h"
#include "platform/clock.h"
#include "platform/section.h"

namespace {

using namespace qz::audio;

constexpr std::int64_t kBlockSizes[] = {64, 512, 4096};
// Frames each timing covers, whatever the block size: long enough for the
// steady clock, short enough that a round of all sizes stays under a second.
constexpr std::int64_t kFramesPerTiming = 4'000'000;
constexpr std::int64_t kDeadlineRefreshBlocks = 256;
constexpr double kSampleRate = 48000;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "plugin_ratio: %s\n", what.c_str());
  std::exit(1);
}

using Input = qz::bench::StereoInput;

// Plain stores, as a tap that ignored its readers could write them.
[[gnu::noinline]] void bare_scalar_loop(AudioFrame* ring, std::uint64_t w, const Input& in) {
  for (std::size_t k = 0; k < in.left.size(); ++k) {
    AudioFrame& slot = ring[(w + k) & kRingMask];
    slot.left = static_cast<float>(in.left[k]);
    slot.right = static_cast<float>(in.right[k]);
  }
  asm volatile("" : : "r"(ring) : "memory");
}

template <typename Block>
double ns_per_block(std::int64_t blocks, Block block) {
  const auto start = std::chrono::steady_clock::now();
  for (std::int64_t i = 0; i < blocks; ++i) block(i);
  const auto end = std::chrono::steady_clock::now();
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count()) /
         static_cast<double>(blocks);
}

struct Series {
  std::vector<double> perform;
  std::vector<double> scalar;
};

std::string json_list(const std::vector<double>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    char text[32];
    std::snprintf(text, sizeof text, "%s%.3f", i == 0 ? "" : ", ", values[i]);
    out += text;
  }
  return out + "]";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) fail("usage: plugin_ratio PLUGIN_DIR [--rounds R]");
  const std::string plugin_dir = argv[1];
  int rounds = 15;
  if (argc == 4 && std::string(argv[2]) == "--rounds") rounds = std::max(1, std::atoi(argv[3]));

#if !defined(_WIN32)
  // A session of this run's own (the POSIX sections' namespace), removed at
  // the end; under Wine the prefix is the session.
  const std::string session = "bench-ratio-" + std::to_string(qz::platform::process_id());
  setenv("QZ_SESSION", session.c_str(), 1);
#endif
  std::string error;
#if defined(_WIN32)
  const char* separator = "\\";
#else
  const char* separator = "/";
#endif
  if (!qz::host::load_plugin(plugin_dir + separator + qz::host::plugin_file_name("qzmain~"), &error))
    fail("cannot load the plug-in: " + error);
  qz::platform::Section* section = qz::platform::section_open(kSectionName, kSectionSize);
  auto* region =
      section == nullptr ? nullptr : static_cast<AudioRegion*>(qz::platform::section_map(section, kSectionSize));
  if (region == nullptr) fail("cannot open the audio region");
  const auto open_capture = [&] { region->header.capture_deadline.store(qz::platform::tick_ms() + 2000); };

  std::vector<AudioFrame> ring(kRingFrames);
  std::vector<Series> series(std::size(kBlockSizes));
  for (std::size_t s = 0; s < std::size(kBlockSizes); ++s) {
    const std::int64_t frames = kBlockSizes[s];
    const std::int64_t blocks = kFramesPerTiming / frames;
    Input input(frames);
    void* object = qz::host::create_object("qzmain~");
    if (object == nullptr || !qz::host::dsp(object, kSampleRate, static_cast<long>(frames)))
      fail("cannot make a qzmain~ object");
    const qz::host::PerformRoutine perform = qz::host::perform_routines(object).front();
    const auto perform_block = [&](std::int64_t i) {
      if (i % kDeadlineRefreshBlocks == 0) open_capture();
      perform.routine(perform.object, nullptr, input.ins, 2, nullptr, 0, static_cast<long>(frames), 0,
                      perform.userparam);
    };
    perform_block(1);  // claims, which closes capture
    const std::uint64_t start_index = region->header.write_index.load();
    std::uint64_t w = 0;
    const auto scalar_block = [&](std::int64_t) {
      bare_scalar_loop(ring.data(), w, input);
      w += static_cast<std::uint64_t>(frames);
    };
    for (int round = 0; round < rounds; ++round) {
      if (round % 2 == 0) {
        series[s].perform.push_back(ns_per_block(blocks, perform_block));
        series[s].scalar.push_back(ns_per_block(blocks, scalar_block));
      } else {
        series[s].scalar.push_back(ns_per_block(blocks, scalar_block));
        series[s].perform.push_back(ns_per_block(blocks, perform_block));
      }
    }
    const std::uint64_t published = region->header.write_index.load() - start_index;
    if (published != static_cast<std::uint64_t>(rounds * blocks * frames))
      fail("not every block was written: another tap owns the region, or capture closed");
    qz::host::free_object(object);
  }

  std::printf("{\"block_sizes\": {");
  for (std::size_t s = 0; s < std::size(kBlockSizes); ++s) {
    std::printf("%s\n  \"%lld\": {\"perform\": %s, \"scalar\": %s}", s == 0 ? "" : ",",
                static_cast<long long>(kBlockSizes[s]), json_list(series[s].perform).c_str(),
                json_list(series[s].scalar).c_str());
  }
  std::printf("}}\n");
  qz::platform::section_unmap(region, kSectionSize);
  qz::platform::section_close(section);
#if !defined(_WIN32)
  qz::platform::section_remove(kSectionName);
#endif
  return 0;
}
