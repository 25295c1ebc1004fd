// The copy of one block into the ring, for both sample types a host hands
// us and both ways of storing frames (one by one, and two a store from each
// 16-byte boundary): frames converted two at a time and one at a time land in
// the slots their frame numbers mask to, and no slot outside the block
// changes.
#include "qzmain/ring_copy.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#include "tests/qzmain/region_fixture.h"

namespace qz::audio {
namespace {

constexpr float kUntouched = 7000.0f;

// Each case runs with both store modes, whichever one this processor's
// copy_block picks.
constexpr FrameStores kStoreModes[] = {FrameStores::kOneByOne, FrameStores::kAlignedPairs};

template <typename Sample>
void copy_with(FrameStores stores, AudioRegion& region, std::uint64_t first_frame, const std::vector<Sample>& left,
               const std::vector<Sample>& right) {
  const auto frames = static_cast<std::uint64_t>(left.size());
  if (stores == FrameStores::kAlignedPairs) {
    copy_block_with<FrameStores::kAlignedPairs>(region, first_frame, left.data(), right.data(), frames);
  } else {
    copy_block_with<FrameStores::kOneByOne>(region, first_frame, left.data(), right.data(), frames);
  }
}

const char* name(FrameStores stores) {
  return stores == FrameStores::kAlignedPairs ? "aligned pairs" : "one by one";
}

// A zeroed region whose ring starts `offset` bytes past a 16-byte boundary.
// The region needs only 8-byte alignment, and the copy takes pairs from the
// slot addresses, not from the frame numbers.
class PlacedRegion {
 public:
  explicit PlacedRegion(std::size_t offset) : storage_(sizeof(AudioRegion) + 32) {
    const auto base = reinterpret_cast<std::uintptr_t>(storage_.data());
    const std::uintptr_t ring = (base + kRingOffset + 15) / 16 * 16 + offset;
    region_ = new (reinterpret_cast<void*>(ring - kRingOffset)) AudioRegion();
  }
  ~PlacedRegion() { region_->~AudioRegion(); }
  PlacedRegion(const PlacedRegion&) = delete;
  PlacedRegion& operator=(const PlacedRegion&) = delete;
  AudioRegion& operator*() const { return *region_; }
  AudioRegion* operator->() const { return region_; }

 private:
  std::vector<std::uint64_t> storage_;
  AudioRegion* region_;
};

constexpr std::size_t kRingPlacements[] = {0, 8};

template <typename Sample>
class RingCopyTest : public ::testing::Test {};

using SampleTypes = ::testing::Types<double, float>;
TYPED_TEST_SUITE(RingCopyTest, SampleTypes);

// Runs that start on an even slot and on an odd one, of odd and even length,
// so that a first and a last frame go out alone or in pairs; blocks that wrap
// between the two frames of a pair, after an odd number of frames, or end
// exactly at the ring's end. The ring is placed as a mapped view places it
// (even slots on 16-byte boundaries) and 8 bytes off.
TYPED_TEST(RingCopyTest, EveryFrameLandsInItsMaskedSlotAndNothingElseChanges) {
  struct Case {
    std::uint64_t first_frame;
    std::uint64_t frames;
  };
  const Case cases[] = {
      {0, 1},
      {10, 2},
      {5, 1},
      {5, 2},
      {5, 3},
      {5, 4},
      {12, 65},
      {kRingFrames - 1, 2},
      {kRingFrames - 3, 7},
      {kRingFrames - 2, 5},
      {kRingFrames - 4, 4},
      {kRingFrames - 5, 5},
      {3 * kRingFrames + 5, 4097},
  };
  for (const std::size_t placement : kRingPlacements) {
    const PlacedRegion region(placement);
    for (const FrameStores stores : kStoreModes) {
      for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << name(stores) << ", ring " << placement << " bytes off 16, first frame "
                                        << c.first_frame << ", " << c.frames << " frames");
        test::fill_ring(*region, kUntouched);
        const test::Block block(c.frames, 1.0);
        const std::vector<TypeParam> left(block.left.begin(), block.left.end());
        const std::vector<TypeParam> right(block.right.begin(), block.right.end());
        copy_with(stores, *region, c.first_frame, left, right);
        std::uint64_t wrong = 0;
        for (std::uint64_t k = 0; k < c.frames; ++k) {
          if (!test::slot_is(*region, (c.first_frame + k) & kRingMask, static_cast<float>(block.left[k]),
                             static_cast<float>(block.right[k])))
            ++wrong;
        }
        EXPECT_EQ(wrong, 0u);
        const std::uint64_t before = (c.first_frame - 1) & kRingMask;
        const std::uint64_t after = (c.first_frame + c.frames) & kRingMask;
        EXPECT_TRUE(test::slot_is(*region, before, kUntouched + static_cast<float>(before % 1000), -kUntouched));
        EXPECT_TRUE(test::slot_is(*region, after, kUntouched + static_cast<float>(after % 1000), -kUntouched));
      }
    }
  }
}

// Each case fills a block of four frames from an odd slot: with pairs
// stored whole, the first goes out alone, the next two as a pair, the last
// alone; one by one, the first three are converted as pairs and the last
// alone. All must round alike, to the nearest float.
TEST(RingCopyConversion, DoublesRoundToTheNearestFloatInPairsAndAlone) {
  auto region = test::zeroed_region();
  for (const FrameStores stores : kStoreModes) {
    for (const auto& c : test::conversion_cases()) {
      SCOPED_TRACE(testing::Message() << name(stores) << ", " << c.input);
      const std::vector<double> left(4, c.input);
      const std::vector<double> right(4, -c.input);
      copy_with(stores, *region, 101, left, right);
      for (std::uint64_t slot = 101; slot < 105; ++slot)
        EXPECT_TRUE(test::slot_is(*region, slot, c.nearest, -c.nearest));
    }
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
  for (const FrameStores stores : kStoreModes) {
    for (const float sample : samples) {
      SCOPED_TRACE(testing::Message() << name(stores) << ", " << std::bit_cast<std::uint32_t>(sample));
      const std::vector<float> left(4, sample);
      const std::vector<float> right(4, -sample);
      copy_with(stores, *region, 101, left, right);
      for (std::uint64_t slot = 101; slot < 105; ++slot) {
        EXPECT_EQ(std::bit_cast<std::uint32_t>(region->ring[slot].left), std::bit_cast<std::uint32_t>(sample));
        EXPECT_EQ(std::bit_cast<std::uint32_t>(region->ring[slot].right), std::bit_cast<std::uint32_t>(-sample));
      }
    }
  }
}

}  // namespace
}  // namespace qz::audio
