// The copy of one block into the ring, for both sample types a host hands
// us: frames converted two at a time and one at a time land in the slots
// their frame numbers mask to, and no slot outside the block changes.
#include "qzmain/ring_copy.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "tests/qzmain/region_fixture.h"

namespace qz::audio {
namespace {

constexpr float kUntouched = 7000.0f;

template <typename Sample>
class RingCopyTest : public ::testing::Test {
 protected:
  void SetUp() override { test::fill_ring(*region_, kUntouched); }

  void copy(std::uint64_t first_frame, const std::vector<Sample>& left, const std::vector<Sample>& right) {
    copy_block(*region_, first_frame, left.data(), right.data(), static_cast<std::uint64_t>(left.size()));
  }

  std::unique_ptr<AudioRegion> region_ = test::zeroed_region();
};

using SampleTypes = ::testing::Types<double, float>;
TYPED_TEST_SUITE(RingCopyTest, SampleTypes);

// Lengths odd and even (the last frame of an odd block is converted on its
// own), and blocks that wrap between the two frames of a pair or after an
// odd number of frames.
TYPED_TEST(RingCopyTest, EveryFrameLandsInItsMaskedSlotAndNothingElseChanges) {
  struct Case {
    std::uint64_t first_frame;
    std::uint64_t frames;
  };
  const Case cases[] = {
      {0, 1},
      {10, 2},
      {kRingFrames - 1, 2},
      {kRingFrames - 3, 7},
      {3 * kRingFrames + 5, 4097},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "first frame " << c.first_frame << ", " << c.frames << " frames");
    this->SetUp();
    const test::Block block(c.frames, 1.0);
    const std::vector<TypeParam> left(block.left.begin(), block.left.end());
    const std::vector<TypeParam> right(block.right.begin(), block.right.end());
    this->copy(c.first_frame, left, right);
    std::uint64_t wrong = 0;
    for (std::uint64_t k = 0; k < c.frames; ++k) {
      if (!test::slot_is(*this->region_, (c.first_frame + k) & kRingMask, static_cast<float>(block.left[k]),
                         static_cast<float>(block.right[k])))
        ++wrong;
    }
    EXPECT_EQ(wrong, 0u);
    const std::uint64_t before = (c.first_frame - 1) & kRingMask;
    const std::uint64_t after = (c.first_frame + c.frames) & kRingMask;
    EXPECT_TRUE(test::slot_is(*this->region_, before, kUntouched + static_cast<float>(before % 1000), -kUntouched));
    EXPECT_TRUE(test::slot_is(*this->region_, after, kUntouched + static_cast<float>(after % 1000), -kUntouched));
  }
}

// Each case fills a block of three frames: the first two are converted as a
// pair, the third alone; all three must round alike, to the nearest float.
TEST(RingCopyConversion, DoublesRoundToTheNearestFloatInPairsAndAlone) {
  auto region = test::zeroed_region();
  for (const auto& c : test::conversion_cases()) {
    SCOPED_TRACE(c.input);
    const std::vector<double> left(3, c.input);
    const std::vector<double> right(3, -c.input);
    copy_block(*region, 100, left.data(), right.data(), 3);
    for (std::uint64_t slot = 100; slot < 103; ++slot) EXPECT_TRUE(test::slot_is(*region, slot, c.nearest, -c.nearest));
  }
}

// Float samples pass bit for bit, whatever they hold, on both paths.
TEST(RingCopyConversion, FloatsPassBitForBitInPairsAndAlone) {
  const float samples[] = {
      -0.0f,
      std::numeric_limits<float>::denorm_min(),
      std::numeric_limits<float>::infinity(),
      std::bit_cast<float>(0x7FC0'1234u),  // a NaN with a payload
  };
  auto region = test::zeroed_region();
  for (const float sample : samples) {
    SCOPED_TRACE(std::bit_cast<std::uint32_t>(sample));
    const std::vector<float> left(3, sample);
    const std::vector<float> right(3, -sample);
    copy_block(*region, 100, left.data(), right.data(), 3);
    for (std::uint64_t slot = 100; slot < 103; ++slot) {
      EXPECT_EQ(std::bit_cast<std::uint32_t>(region->ring[slot].left), std::bit_cast<std::uint32_t>(sample));
      EXPECT_EQ(std::bit_cast<std::uint32_t>(region->ring[slot].right), std::bit_cast<std::uint32_t>(-sample));
    }
  }
}

}  // namespace
}  // namespace qz::audio
