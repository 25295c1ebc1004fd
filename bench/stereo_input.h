// The stereo block every audio benchmark feeds: a ramp on the left, its
// negation on the right, and the array of input pointers a host hands to
// perform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qz::bench {

struct StereoInput {
  explicit StereoInput(std::int64_t frames) : left(static_cast<std::size_t>(frames)), right(left.size()) {
    for (std::size_t k = 0; k < left.size(); ++k) {
      left[k] = 0.001 * static_cast<double>(k);
      right[k] = -left[k];
    }
    ins[0] = left.data();
    ins[1] = right.data();
  }
  StereoInput(const StereoInput&) = delete;
  StereoInput& operator=(const StereoInput&) = delete;
  std::uint64_t frames() const { return left.size(); }

  std::vector<double> left;
  std::vector<double> right;
  double* ins[2];
};

}  // namespace qz::bench
