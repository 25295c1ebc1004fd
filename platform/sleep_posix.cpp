#include <cerrno>

#include <time.h>

#include "platform/sleep.h"

namespace qz::platform {

Sleeper::Sleeper() = default;
Sleeper::~Sleeper() = default;

void Sleeper::sleep_ns(std::int64_t ns) {
  if (ns <= 0) return;
  // An absolute deadline: a signal that interrupts the sleep does not
  // lengthen it when the sleep goes on.
  timespec due{};
  clock_gettime(CLOCK_MONOTONIC, &due);
  const std::int64_t total = static_cast<std::int64_t>(due.tv_nsec) + ns % 1'000'000'000;
  due.tv_sec += static_cast<time_t>(ns / 1'000'000'000 + total / 1'000'000'000);
  due.tv_nsec = static_cast<long>(total % 1'000'000'000);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) == EINTR) {
  }
}

}  // namespace qz::platform
