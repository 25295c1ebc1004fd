#include <windows.h>

#include "platform/clock.h"

namespace qz::platform {

std::int64_t monotonic_ns() {
  // The frequency is fixed at boot; reading it once is enough.
  static const std::int64_t frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return static_cast<std::int64_t>(f.QuadPart);
  }();
  LARGE_INTEGER counter;
  QueryPerformanceCounter(&counter);
  const auto c = static_cast<std::int64_t>(counter.QuadPart);
  // Whole seconds and the rest apart, so that counts of many days at a
  // 10 MHz (or faster) frequency do not overflow on the way to nanoseconds.
  return c / frequency * 1'000'000'000 + c % frequency * 1'000'000'000 / frequency;
}

}  // namespace qz::platform
