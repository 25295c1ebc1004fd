// The hand-over ring between qzjack's reader thread and its process
// callback: order and completeness across two threads (run under the thread
// sanitizer in the tsan preset), wrap-around, and the full and empty edges.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include "jack/spsc_ring.h"

namespace qz::jack {
namespace {

TEST(SpscRing, PushesWhatFitsAndPopsInOrderAcrossTheWrap) {
  SpscRing<int, 8> ring;
  const int first[] = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(ring.push(first, 6), 6u);
  int out[8] = {};
  EXPECT_EQ(ring.pop(out, 4), 4u);
  EXPECT_EQ(out[3], 4);
  // Six free slots, four of them past the end of the array.
  const int second[] = {7, 8, 9, 10, 11, 12, 13};
  EXPECT_EQ(ring.writable(), 6u);
  EXPECT_EQ(ring.push(second, 7), 6u);  // full: the last one does not fit
  EXPECT_EQ(ring.writable(), 0u);
  EXPECT_EQ(ring.readable(), 8u);
  EXPECT_EQ(ring.pop(out, 8), 8u);
  EXPECT_EQ(std::vector<int>(out, out + 8), (std::vector<int>{5, 6, 7, 8, 9, 10, 11, 12}));
  EXPECT_EQ(ring.pop(out, 1), 0u);
  EXPECT_EQ(ring.front(), nullptr);
}

TEST(SpscRing, DropAllLeavesNothingOfWhatWasPublished) {
  SpscRing<int, 4> ring;
  const int items[] = {1, 2, 3};
  ring.push(items, 3);
  ring.drop_all();
  EXPECT_EQ(ring.readable(), 0u);
  EXPECT_EQ(ring.writable(), 4u);
  ring.push(items, 1);
  ASSERT_NE(ring.front(), nullptr);
  EXPECT_EQ(*ring.front(), 1);
  ring.drop_front();
  EXPECT_EQ(ring.front(), nullptr);
}

// A producer and a consumer thread in bursts of random sizes: every item
// arrives once, in order, whatever the interleaving.
TEST(SpscRing, TwoThreadsHandOverEveryItemOnceInOrder) {
  constexpr std::uint64_t kItems = 2'000'000;
  auto ring = std::make_unique<SpscRing<std::uint64_t, 1024>>();
  std::thread producer([&] {
    std::mt19937 random(1);
    std::vector<std::uint64_t> burst(700);
    std::uint64_t next = 0;
    while (next < kItems) {
      const std::size_t want = std::min<std::uint64_t>(random() % burst.size() + 1, kItems - next);
      for (std::size_t i = 0; i < want; ++i) burst[i] = next + i;
      next += ring->push(burst.data(), want);
    }
  });
  std::mt19937 random(2);
  std::vector<std::uint64_t> burst(500);
  std::uint64_t expected = 0;
  bool in_order = true;
  while (expected < kItems) {
    const std::size_t got = ring->pop(burst.data(), random() % burst.size() + 1);
    for (std::size_t i = 0; i < got; ++i) in_order = in_order && burst[i] == expected + i;
    expected += got;
  }
  producer.join();
  EXPECT_TRUE(in_order);
  EXPECT_EQ(ring->readable(), 0u);
}

}  // namespace
}  // namespace qz::jack
