// Helpers shared by the audio tap tests: a zeroed region in memory, blocks of
// input samples, and snapshots of the header.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "bridge/audio_region.h"

namespace qz::audio::test {

// The header words, in layout order, read atomically.
using HeaderWords = std::array<std::uint64_t, 7>;

inline HeaderWords header_words(const AudioHeader& h) {
  return {h.magic.load(),           h.sample_rate.load(), h.write_index.load(), h.heartbeat.load(),
          h.capture_deadline.load(), h.owner_token.load(), h.frame_total.load()};
}

// Sets every header word; the inverse of header_words.
inline void set_header(AudioHeader& h, const HeaderWords& w) {
  h.magic.store(w[0]);
  h.sample_rate.store(w[1]);
  h.write_index.store(w[2]);
  h.heartbeat.store(w[3]);
  h.capture_deadline.store(w[4]);
  h.owner_token.store(w[5]);
  h.frame_total.store(w[6]);
}

// A region as a fresh section holds it: all zeros.
inline std::unique_ptr<AudioRegion> zeroed_region() { return std::make_unique<AudioRegion>(); }

// One block of input: left[k] and right[k], and the two-pointer array the
// host hands to perform.
struct Block {
  std::vector<double> left;
  std::vector<double> right;
  const double* ins[2];

  // Frame k is (first + k, -(first + k) - 0.5): exact in float for the
  // values the tests use, and different in every frame and channel.
  explicit Block(std::size_t frames, double first = 1.0) : left(frames), right(frames) {
    for (std::size_t k = 0; k < frames; ++k) {
      left[k] = first + static_cast<double>(k);
      right[k] = -left[k] - 0.5;
    }
    ins[0] = left.data();
    ins[1] = right.data();
  }
  std::int64_t frames() const { return static_cast<std::int64_t>(left.size()); }
};

// Fills the ring with a pattern that no block of the tests writes, so that a
// test can tell untouched slots.
inline void fill_ring(AudioRegion& region, float base) {
  for (std::uint64_t s = 0; s < kRingFrames; ++s) {
    region.ring[s].left = base + static_cast<float>(s % 1000);
    region.ring[s].right = -base;
  }
}

inline bool slot_is(const AudioRegion& region, std::uint64_t slot, float left, float right) {
  return region.ring[slot].left == left && region.ring[slot].right == right;
}

// Double inputs whose nearest float is known without converting them: each
// lies a given fraction of an ulp above (or below) a float, so that
// truncation, rounding up and round-to-nearest give different floats.
struct ConversionCase {
  double input;
  float nearest;
};

inline std::vector<ConversionCase> conversion_cases() {
  const float one = 1.0f;
  const float one_up = std::nextafter(one, 2.0f);   // 1 + 2^-23
  const float one_up2 = std::nextafter(one_up, 2.0f);
  const double ulp = static_cast<double>(one_up) - 1.0;
  const float tenth = 0.1f;
  const double tenth_ulp = static_cast<double>(std::nextafter(tenth, 1.0f)) - static_cast<double>(tenth);
  return {
      {1.0 + 0.75 * ulp, one_up},                               // truncation would give 1
      {1.0 + 0.25 * ulp, one},                                  // rounding up would give 1 + ulp
      {-(1.0 + 0.75 * ulp), -one_up},                           // negative: away from zero here
      {1.0 + 0.5 * ulp, one},                                   // a tie goes to the even mantissa
      {1.0 + 1.5 * ulp, one_up2},                               // ... which is above here
      {static_cast<double>(tenth) + 0.6 * tenth_ulp, std::nextafter(tenth, 1.0f)},
      {0.0, 0.0f},
      {-0.5, -0.5f},
  };
}

}  // namespace qz::audio::test
