// A sleep of a span in nanoseconds that really gives the CPU up.
//
// std::this_thread::sleep_for is not that everywhere: mingw-w64's threads
// sleep whole milliseconds of Sleep, and a span under one becomes Sleep(0),
// which only yields, so that a loop pausing a fraction of a millisecond
// spins its core. A Sleeper belongs to one thread at a time and is made
// once for many sleeps (on Windows it holds a waitable timer).
#pragma once

#include <cstdint>

namespace qz::platform {

class Sleeper {
 public:
  Sleeper();
  ~Sleeper();
  Sleeper(const Sleeper&) = delete;
  Sleeper& operator=(const Sleeper&) = delete;

  // Sleeps for at least ns nanoseconds (nothing for 0 or less), as closely
  // as the system's timer allows: on POSIX clock_nanosleep on
  // CLOCK_MONOTONIC; on Windows a high-resolution waitable timer where the
  // system has one (Windows 10 1803 and later), else a plain waitable timer,
  // whose wake-ups come on the system's tick.
  void sleep_ns(std::int64_t ns);

 private:
  [[maybe_unused]] void* timer_ = nullptr;  // the waitable timer's handle (Windows only)
};

}  // namespace qz::platform
