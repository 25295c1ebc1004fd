// A Sleeper's sleep of a fraction of a millisecond lasts at least that long:
// it neither returns at once (a yield that a loop would spin on) nor short.
#include <gtest/gtest.h>

#include <cstdint>

#include "platform/clock.h"
#include "platform/sleep.h"

namespace qz::platform {
namespace {

TEST(Sleeper, SleepsAtLeastTheSpanAskedForAndNothingForNone) {
  Sleeper sleeper;
  for (const std::int64_t ns : {500'000, 100'000, 2'000'000, 500'000}) {
    const std::int64_t begun = monotonic_ns();
    sleeper.sleep_ns(ns);
    EXPECT_GE(monotonic_ns() - begun, ns) << ns;
  }
  // No span: no sleep (a wait whose time is up goes on at once).
  const std::int64_t begun = monotonic_ns();
  sleeper.sleep_ns(0);
  sleeper.sleep_ns(-1'000'000);
  EXPECT_LT(monotonic_ns() - begun, 1'000'000'000);
}

}  // namespace
}  // namespace qz::platform
