// The tap with a host that hands over 32-bit float samples (Pd): the same
// protocol, each sample stored as it came.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <vector>

#include "qzmain/audio_tap.h"
#include "tests/qzmain/region_fixture.h"

namespace qz::audio {
namespace {

constexpr std::uint64_t kNow = 1'000'000;
constexpr std::uint64_t kToken = 0x0F0F'0000'1234'0001;
std::uint64_t fixed_tick() { return kNow; }

// Values that a conversion through anything but float or double would change:
// signed zero, the smallest subnormal, the largest float, infinity, a NaN
// with a payload.
std::vector<float> awkward_samples() {
  return {-0.0f,
          std::numeric_limits<float>::denorm_min(),
          -std::numeric_limits<float>::max(),
          std::numeric_limits<float>::infinity(),
          std::bit_cast<float>(0x7FC0'1234u),
          0.1f,
          -440.25f};
}

TEST(AudioTapFloatSamples, AreStoredBitForBitAndPublishedLikeDoubleOnes) {
  const std::vector<float> left = awkward_samples();
  std::vector<float> right;
  for (float v : left) right.push_back(-v);
  const float* ins[2] = {left.data(), right.data()};
  const auto frames = static_cast<std::int64_t>(left.size());

  auto region = test::zeroed_region();
  constexpr std::uint64_t kStart = kRingFrames - 3;  // the block wraps
  test::set_header(region->header, {kMagic, 48000, kStart, kNow - 10, kNow + 1000, kToken, 0});
  std::int64_t frame_total = 0;
  perform_block(region.get(), kToken, 44100, frame_total, fixed_tick, ins, 2, frames);

  EXPECT_EQ(region->header.write_index.load(), kStart + left.size());
  EXPECT_EQ(region->header.sample_rate.load(), 44100u);
  EXPECT_EQ(frame_total, frames);
  for (std::size_t k = 0; k < left.size(); ++k) {
    SCOPED_TRACE(k);
    const AudioFrame& slot = region->ring[(kStart + k) & kRingMask];
    EXPECT_EQ(std::bit_cast<std::uint32_t>(slot.left), std::bit_cast<std::uint32_t>(left[k]));
    EXPECT_EQ(std::bit_cast<std::uint32_t>(slot.right), std::bit_cast<std::uint32_t>(right[k]));
  }
}

TEST(AudioTapFloatSamples, AFloatBlockTheGuardsRefuseChangesNothing) {
  const std::vector<float> samples(8, 0.5f);
  const float* ins[2] = {samples.data(), samples.data()};
  auto region = test::zeroed_region();
  std::int64_t frame_total = 0;
  perform_block(region.get(), kToken, 48000, frame_total, fixed_tick, ins, 1, 8);
  perform_block(region.get(), kToken, 48000, frame_total, fixed_tick, ins, 2, 0);
  EXPECT_EQ(test::header_words(region->header), test::HeaderWords{});
  EXPECT_EQ(frame_total, 0);
}

}  // namespace
}  // namespace qz::audio
