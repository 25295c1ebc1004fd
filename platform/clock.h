// The clock and identity calls the components need from the system.
#pragma once

#include <cstdint>

namespace qz::platform {

// Milliseconds since the system started: GetTickCount64 on Windows,
// CLOCK_MONOTONIC_COARSE on Linux (boot-based, shared by every process, never
// going back, in steps of the kernel's timer interrupt). The one clock of
// heartbeats and capture deadlines.
std::uint64_t tick_ms();

// The high-resolution performance counter (QueryPerformanceCounter;
// CLOCK_MONOTONIC in nanoseconds on POSIX).
std::uint64_t high_resolution_counter();

// The system's high-resolution clock in nanoseconds, the one a consumer
// times video frames and other events on: QueryPerformanceCounter scaled by
// its frequency on Windows, CLOCK_MONOTONIC on POSIX.
std::int64_t monotonic_ns();

// The current process id (GetCurrentProcessId; getpid on POSIX).
std::uint32_t process_id();

}  // namespace qz::platform
