// Reading audio through the C interface against the C++ reader it wraps,
// in the same run: the ratio is what the C face costs (a call through the
// shared library, its argument checks and the guard of its view against a
// truncated object). Each iteration publishes
// a block by moving the write index, as the owner does, and reads it back.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "bridge/audio_region.h"
#include "bridge/midi_region.h"
#include "consumer/audio_reader.h"
#include "consumer/regions.h"
#include "platform/clock.h"
#include "platform/section.h"
#include "quazelle/reader.h"

namespace {

constexpr std::uint64_t kToken = 0x2468'ACE0'0000'0001;

qz::audio::AudioRegion& claimed_region(const qz::consumer::Regions& regions) {
  auto& region = *regions.audio();
  region.header.owner_token.store(kToken);
  region.header.write_index.store(0);
  return region;
}

void publish(qz::audio::AudioRegion& region, std::uint64_t frames) {
  region.header.write_index.exchange(region.header.write_index.load() + frames);
}

void CppReader(benchmark::State& state) {
  const auto frames = static_cast<std::uint64_t>(state.range(0));
  const qz::consumer::Regions regions(qz::consumer::OpenMode::create_or_open);
  auto& region = claimed_region(regions);
  qz::consumer::AudioReader reader(region);
  reader.start(qz::platform::tick_ms());
  std::vector<qz::audio::AudioFrame> out(frames);
  for (auto _ : state) {
    publish(region, frames);
    benchmark::DoNotOptimize(reader.read(out, qz::platform::tick_ms()));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void CInterface(benchmark::State& state) {
  const auto frames = static_cast<std::uint64_t>(state.range(0));
  const qz::consumer::Regions regions(qz::consumer::OpenMode::create_or_open);
  auto& region = claimed_region(regions);
  qzr_regions* handle = nullptr;
  qzr_audio_reader* reader = nullptr;
  if (qzr_regions_open(QZR_CREATE_OR_OPEN, &handle, nullptr, 0) != QZR_OK ||
      qzr_audio_reader_create(handle, &reader) != QZR_OK) {
    state.SkipWithError("cannot open the regions through the C interface");
    return;
  }
  qzr_audio_reader_start(reader);
  std::vector<qzr_frame> out(frames);
  qzr_audio_read result;
  for (auto _ : state) {
    publish(region, frames);
    qzr_audio_reader_read(reader, out.data(), out.size(), &result);
    benchmark::DoNotOptimize(result);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  qzr_audio_reader_destroy(reader);
  qzr_regions_close(handle);
}

// A small block (one signal vector) and a large one (a slow consumer's turn).
BENCHMARK(CppReader)->Arg(64)->Arg(16384);
BENCHMARK(CInterface)->Arg(64)->Arg(16384);

}  // namespace

// Regions of this run's own, removed at the end: a benchmark must never
// meet a real session's regions.
int main(int argc, char** argv) {
  const std::string session = "bench" + std::to_string(qz::platform::process_id());
  setenv("QZ_SESSION", session.c_str(), 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  qz::platform::section_remove(qz::audio::kSectionName);
  qz::platform::section_remove(qz::midi::kSectionName);
  return 0;
}
