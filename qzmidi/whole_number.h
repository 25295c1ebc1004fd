// Hosts that have only floating-point numbers (Pd) hand every MIDI byte and
// the port argument over as a float. The tap speaks whole numbers: a value
// with a fraction is no byte and no port at all.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>

namespace qz::midi {

// The whole number `value` stands for, or nothing if it has a fraction, is
// not finite, or lies beyond 2^53 either way (where a double holds only
// whole numbers anyway, none of them a byte or a port). Callers ignore what
// gives nothing, just as they ignore a whole number out of their range.
inline std::optional<std::int64_t> whole_number(double value) {
  constexpr double kExactLimit = 9007199254740992.0;  // 2^53
  // Written so that NaN fails the range test too.
  if (!(value >= -kExactLimit && value <= kExactLimit)) return std::nullopt;
  if (std::trunc(value) != value) return std::nullopt;
  return static_cast<std::int64_t>(value);
}

}  // namespace qz::midi
