/*
 * Joins the monotonic clock's seconds and nanoseconds into one count, widened to 64 bits before
 * multiplying.
 */
#include <time.h>

#include "platform/clock.h"

namespace qz::platform {

std::int64_t monotonic_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

}  // namespace qz::platform
