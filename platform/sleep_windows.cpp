#include <windows.h>

#include "platform/sleep.h"

// Windows 10 1803 and later; older headers lack the name.
#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

namespace qz::platform {

Sleeper::Sleeper() = default;

Sleeper::~Sleeper() {
  if (timer_ != nullptr) CloseHandle(timer_);
}

void Sleeper::sleep_ns(std::int64_t ns) {
  if (ns <= 0) return;
  // Made at the first sleep, so that a Sleeper that never sleeps (a wait
  // whose first look finds what it waits for) costs no handle. Older
  // systems refuse the flag (ERROR_INVALID_PARAMETER): their plain timer
  // wakes on the system's tick, still a sleep.
  if (timer_ == nullptr) {
    timer_ = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS);
    if (timer_ == nullptr) timer_ = CreateWaitableTimerExW(nullptr, nullptr, 0, TIMER_ALL_ACCESS);
  }
  // Relative due times are negative, in 100 ns units, rounded up so that
  // the sleep is never shorter than asked.
  LARGE_INTEGER due;
  due.QuadPart = -((ns + 99) / 100);
  if (timer_ != nullptr && SetWaitableTimer(timer_, &due, 0, nullptr, nullptr, FALSE) &&
      WaitForSingleObject(timer_, INFINITE) == WAIT_OBJECT_0) {
    return;
  }
  // No timer (the system is out of handles): whole milliseconds of Sleep,
  // rounded up, never the Sleep(0) that would spin.
  Sleep(static_cast<DWORD>((ns + 999'999) / 1'000'000));
}

}  // namespace qz::platform
