// The candidates for the tick on Linux, read the way tick_ms reads one, and
// tick_ms itself. Each clock's case reports its resolution (clock_getres) as
// a counter: the tick must stay finer than GetTickCount64's usual 15.6 ms.
#include <benchmark/benchmark.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>

#include "platform/clock.h"

namespace {

constexpr std::uint64_t kNsPerMs = 1'000'000;

std::uint64_t ms_of(const timespec& ts) {
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / kNsPerMs;
}

void report_resolution(benchmark::State& state, clockid_t clock) {
  timespec res{};
  clock_getres(clock, &res);
  state.counters["resolution_ns"] = static_cast<double>(res.tv_sec) * 1e9 + static_cast<double>(res.tv_nsec);
}

// clock_gettime through the C library, which reads the vDSO where the kernel
// offers the clock there.
void ClockGettime(benchmark::State& state, clockid_t clock) {
  for (auto _ : state) {
    timespec ts{};
    clock_gettime(clock, &ts);
    benchmark::DoNotOptimize(ms_of(ts));
  }
  report_resolution(state, clock);
}

// The same clock by the system call itself: what every read would cost
// without the vDSO.
void Syscall(benchmark::State& state, clockid_t clock) {
  for (auto _ : state) {
    timespec ts{};
    syscall(SYS_clock_gettime, clock, &ts);
    benchmark::DoNotOptimize(ms_of(ts));
  }
  report_resolution(state, clock);
}

void TickMs(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(qz::platform::tick_ms());
}

BENCHMARK_CAPTURE(ClockGettime, boottime, CLOCK_BOOTTIME);
BENCHMARK_CAPTURE(ClockGettime, monotonic, CLOCK_MONOTONIC);
BENCHMARK_CAPTURE(ClockGettime, monotonic_coarse, CLOCK_MONOTONIC_COARSE);
BENCHMARK_CAPTURE(ClockGettime, realtime_coarse, CLOCK_REALTIME_COARSE);
BENCHMARK_CAPTURE(Syscall, boottime, CLOCK_BOOTTIME);
BENCHMARK(TickMs);

}  // namespace

BENCHMARK_MAIN();
