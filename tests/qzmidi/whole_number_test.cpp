// Numbers from a host that has only floats, as the tap takes them: a whole
// number is that number, anything else is no number at all.
#include "qzmidi/whole_number.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

namespace {

TEST(WholeNumber, IsTheNumberOnlyWhenThereIsNoFraction) {
  struct Case {
    double value;
    std::optional<std::int64_t> number;
  };
  const Case cases[] = {
      {0.0, 0},
      {-0.0, 0},
      {60.0, 60},
      {247.0, 247},
      {-1.0, -1},
      {1e10, 10'000'000'000},
      {9007199254740992.0, 9007199254740992},  // 2^53, the last whole number checked
      {-9007199254740992.0, -9007199254740992},
      {60.5, std::nullopt},
      {0.25, std::nullopt},
      {-0.5, std::nullopt},
      {std::nextafter(144.0, 145.0), std::nullopt},  // the nearest float to 144 and a bit
      {std::nextafter(144.0f, 143.0f), std::nullopt},
      {18446744073709551616.0, std::nullopt},  // 2^64: would not fit the integer
      {-1e300, std::nullopt},
      {std::numeric_limits<double>::infinity(), std::nullopt},
      {-std::numeric_limits<double>::infinity(), std::nullopt},
      {std::numeric_limits<double>::quiet_NaN(), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(qz::midi::whole_number(c.value), c.number);
  }
}

}  // namespace
