// The audio bridge protocol of the tap, on a region in memory with a tick the
// tests set.
#include "qzmain/audio_tap.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/qzmain/region_fixture.h"

namespace qz::audio {
namespace {

using test::Block;
using test::HeaderWords;

// The injected tick, and how often the code under test read it.
std::uint64_t g_now = 0;
int g_tick_reads = 0;
std::uint64_t fake_tick() {
  ++g_tick_reads;
  return g_now;
}

constexpr std::uint64_t kNow = 1'000'000;
constexpr std::uint64_t kOtherToken = 0xAAAA'0000'5555'0001;
constexpr std::int64_t kRate = 48000;

// The fields an instance keeps of its own.
struct Instance {
  std::uint64_t token;
  std::int64_t sample_rate = kRate;
  std::int64_t frame_total = 0;

  void run(AudioRegion* region, const Block& block) { run(region, block.ins, 2, block.frames()); }
  void run(AudioRegion* region, const double* const* ins, std::int64_t input_count, std::int64_t frames) {
    perform_block(region, token, sample_rate, frame_total, fake_tick, ins, input_count, frames);
  }
};

class AudioTapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_now = kNow;
    g_tick_reads = 0;
    region_ = test::zeroed_region();
    tap_.frame_total = 0;
  }

  AudioHeader& header() { return region_->header; }

  // The region held by `token`, heartbeat `age` ms old, capture open, the
  // stream at `write_index`.
  void owned_by(std::uint64_t token, std::uint64_t write_index = 1000, std::uint64_t age = 20) {
    test::set_header(header(), {kMagic, 44100, write_index, kNow - age, kNow + 1000, token, 5000});
  }

  std::unique_ptr<AudioRegion> region_;
  Instance tap_{0x1234'5678'9ABC'DEF1};
};

TEST(AudioTapToken, IsCounterXorShiftedProcessIdWithBitZeroSet) {
  struct Case {
    std::uint64_t counter;
    std::uint32_t process_id;
    std::uint64_t token;
  };
  const Case cases[] = {
      {0, 0, 1},
      {0x0000'0000'1234'5678, 0x9ABC, 0x0000'9ABC'1234'5679},
      {0x0000'0000'FFFF'FFFE, 1, 0x0000'0001'FFFF'FFFF},
      {0x8000'0000'0000'0001, 0x7FFF'FFFF, 0xFFFF'FFFF'0000'0001},
      // The counter's high half can cancel the process id: the token is
      // still not 0.
      {0xFFFF'FFFF'0000'0000, 0xFFFF'FFFF, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.counter);
    EXPECT_EQ(make_token(c.counter, c.process_id), c.token);
    EXPECT_EQ(make_token(c.counter, c.process_id) & 1u, 1u);
  }
}

// Whether a block claims the region, by who holds it and how old its
// heartbeat is.
TEST_F(AudioTapTest, ClaimsAFreeRegionOrAStaleOwnersAndWaitsForALiveOne) {
  struct Case {
    const char* name;
    std::uint64_t owner;
    std::int64_t heartbeat_age;  // now - heartbeat
    bool claims;
  };
  const Case cases[] = {
      {"free region, fresh heartbeat", 0, 0, true},
      {"free region, heartbeat ahead", 0, -50, true},
      {"owner 1 ms short of stale", kOtherToken, kStaleMs - 1, false},
      {"owner exactly stale", kOtherToken, kStaleMs, true},
      {"owner long stale", kOtherToken, 100'000, true},
      {"owner heartbeat 1 ms ahead of our tick", kOtherToken, -1, false},
      {"owner heartbeat 10 s ahead of our tick", kOtherToken, -10'000, false},
  };
  const Block block(8);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    test::fill_ring(*region_, 7000.0f);
    const std::uint64_t heartbeat = kNow - static_cast<std::uint64_t>(c.heartbeat_age);
    const HeaderWords before = {0, 44100, 777, heartbeat, kNow + 1000, c.owner, 999};
    test::set_header(header(), before);

    tap_.run(region_.get(), block);

    if (c.claims) {
      // Stream restarted, capture closed, magic written, then the first
      // block's liveness; the block itself is not captured.
      const HeaderWords after = {kMagic, kRate, 0, kNow, 0, tap_.token, 8};
      EXPECT_EQ(test::header_words(header()), after);
      EXPECT_EQ(tap_.frame_total, 8);
    } else {
      EXPECT_EQ(test::header_words(header()), before);
      EXPECT_EQ(tap_.frame_total, 0);
    }
    EXPECT_TRUE(test::slot_is(*region_, 777, 7777.0f, -7000.0f));
    EXPECT_TRUE(test::slot_is(*region_, 0, 7000.0f, -7000.0f));
  }
}

TEST_F(AudioTapTest, WritesOnlyWhileTheDeadlineIsNotPastAndAtMost3000MsAhead) {
  struct Case {
    const char* name;
    std::uint64_t deadline;
    bool open;
  };
  const Case cases[] = {
      {"0: closed", 0, false},
      {"now", kNow, true},
      {"1 ms past", kNow - 1, false},
      {"1 ms ahead", kNow + 1, true},
      {"3000 ms ahead", kNow + 3000, true},
      {"3001 ms ahead", kNow + 3001, false},
      {"top bit set", 0x8000'0000'0000'0000 | (kNow + 10), false},
  };
  const Block block(16, 100.0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    test::fill_ring(*region_, 7000.0f);
    owned_by(tap_.token, 1000);
    header().capture_deadline.store(c.deadline);

    tap_.run(region_.get(), block);

    // Liveness moves either way.
    EXPECT_EQ(header().heartbeat.load(), kNow);
    EXPECT_EQ(header().frame_total.load(), 16u);
    EXPECT_EQ(header().capture_deadline.load(), c.deadline);
    EXPECT_EQ(header().owner_token.load(), tap_.token);
    EXPECT_EQ(header().write_index.load(), c.open ? 1016u : 1000u);
    for (std::uint64_t k = 0; k < 16; ++k) {
      const std::uint64_t slot = 1000 + k;
      if (c.open) {
        EXPECT_TRUE(test::slot_is(*region_, slot, 100.0f + static_cast<float>(k), -100.5f - static_cast<float>(k)))
            << "slot " << slot;
      } else {
        EXPECT_TRUE(test::slot_is(*region_, slot, 7000.0f + static_cast<float>(slot % 1000), -7000.0f));
      }
    }
    EXPECT_TRUE(test::slot_is(*region_, 1016, 7016.0f, -7000.0f));
  }
}

TEST_F(AudioTapTest, ConvertsEachSampleToTheNearestFloat) {
  const auto cases = test::conversion_cases();
  std::vector<double> left;
  std::vector<double> right;
  for (const auto& c : cases) {
    left.push_back(c.input);
    right.push_back(-c.input);
  }
  const double* ins[2] = {left.data(), right.data()};
  owned_by(tap_.token, 40);
  tap_.run(region_.get(), ins, 2, static_cast<std::int64_t>(cases.size()));
  for (std::size_t k = 0; k < cases.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(region_->ring[40 + k].left, cases[k].nearest);
    EXPECT_EQ(region_->ring[40 + k].right, -cases[k].nearest);
  }
}

TEST_F(AudioTapTest, FramePastTheEndOfTheRingWrapsToSlotZero) {
  test::fill_ring(*region_, 7000.0f);
  owned_by(tap_.token, kRingFrames - 3);
  tap_.run(region_.get(), Block(6, 1.0));
  EXPECT_EQ(header().write_index.load(), kRingFrames + 3);
  EXPECT_TRUE(test::slot_is(*region_, kRingFrames - 3, 1.0f, -1.5f));
  EXPECT_TRUE(test::slot_is(*region_, kRingFrames - 1, 3.0f, -3.5f));
  EXPECT_TRUE(test::slot_is(*region_, 0, 4.0f, -4.5f));
  EXPECT_TRUE(test::slot_is(*region_, 2, 6.0f, -6.5f));
  EXPECT_TRUE(test::slot_is(*region_, 3, 7003.0f, -7000.0f));
}

TEST_F(AudioTapTest, BlockOfExactlyTheRingsLengthWritesEverySlotOnce) {
  test::fill_ring(*region_, 7000.0f);
  constexpr std::uint64_t kStart = 12345;
  owned_by(tap_.token, kStart);
  tap_.run(region_.get(), Block(kRingFrames, 0.0));
  EXPECT_EQ(header().write_index.load(), kStart + kRingFrames);
  // Slot s holds the one frame k of the block with (start + k) & mask == s.
  std::uint64_t wrong = 0;
  for (std::uint64_t s = 0; s < kRingFrames; ++s) {
    const auto k = static_cast<float>((s - kStart) & kRingMask);
    if (!test::slot_is(*region_, s, k, -k - 0.5f)) ++wrong;
  }
  EXPECT_EQ(wrong, 0u);
}

// Blocks the guards refuse read no tick and change nothing, not even the
// heartbeat; the boundaries just inside are accepted.
TEST_F(AudioTapTest, GuardsRefuseBadBlocksBeforeReadingTheTick) {
  struct Case {
    const char* name;
    std::int64_t input_count;
    std::int64_t frames;
    bool accepted;
  };
  const Case cases[] = {
      {"0 frames", 2, 0, false},
      {"-1 frames", 2, -1, false},
      {"most negative 32-bit count", 2, INT32_MIN, false},
      {"most negative 64-bit count", 2, INT64_MIN, false},
      {"one frame more than the ring", 2, static_cast<std::int64_t>(kRingFrames) + 1, false},
      // A 64-bit count whose low 32 bits would pass a 32-bit test.
      {"2^32 + 1 frames", 2, (std::int64_t{1} << 32) + 1, false},
      {"no input", 0, 64, false},
      {"one input", 1, 64, false},
      {"negative input count", -1, 64, false},
      {"one frame", 2, 1, true},
      {"the ring's length", 2, static_cast<std::int64_t>(kRingFrames), true},
      {"three inputs: the first two are the stereo pair", 3, 64, true},
  };
  const Block block(kRingFrames + 1, 1.0);
  const double* ins[3] = {block.ins[0], block.ins[1], block.ins[0]};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    test::fill_ring(*region_, 7000.0f);
    owned_by(tap_.token, 1000, static_cast<std::uint64_t>(kStaleMs) * 10);  // any accepted block moves the heartbeat
    const HeaderWords before = test::header_words(header());

    tap_.run(region_.get(), ins, c.input_count, c.frames);

    if (c.accepted) {
      EXPECT_EQ(g_tick_reads, 1);
      EXPECT_EQ(header().heartbeat.load(), kNow);
      EXPECT_EQ(header().write_index.load(), 1000u + static_cast<std::uint64_t>(c.frames));
      EXPECT_EQ(tap_.frame_total, c.frames);
    } else {
      EXPECT_EQ(g_tick_reads, 0);
      EXPECT_EQ(test::header_words(header()), before);
      EXPECT_EQ(tap_.frame_total, 0);
      EXPECT_TRUE(test::slot_is(*region_, 1000, 7000.0f, -7000.0f));
    }
  }
  // No view: nothing to do, no tick read either.
  g_tick_reads = 0;
  tap_.run(nullptr, block);
  EXPECT_EQ(g_tick_reads, 0);
}

TEST_F(AudioTapTest, OwnerWithAnAgedHeartbeatThatNobodyDisplacedGoesOnWithoutAClaim) {
  owned_by(tap_.token, 300, 100'000);
  header().magic.store(0);  // a claim would write it
  header().capture_deadline.store(kNow + 10);
  tap_.run(region_.get(), Block(4));
  const HeaderWords after = {0, kRate, 304, kNow, kNow + 10, tap_.token, 4};
  EXPECT_EQ(test::header_words(header()), after);
}

TEST_F(AudioTapTest, TakeoverRestartsTheStreamButKeepsTheRing) {
  Instance first{0x1111'0000'0000'0001};
  first.run(region_.get(), Block(1));  // claims the fresh region
  header().capture_deadline.store(kNow + 1000);
  first.run(region_.get(), Block(100, 1.0));
  ASSERT_EQ(header().write_index.load(), 100u);

  g_now = kNow + kStaleMs;  // the first instance has stopped getting blocks
  tap_.run(region_.get(), Block(8, 500.0));
  EXPECT_EQ(header().owner_token.load(), tap_.token);
  EXPECT_EQ(header().write_index.load(), 0u);
  EXPECT_EQ(header().capture_deadline.load(), 0u);
  EXPECT_EQ(header().magic.load(), kMagic);
  for (std::uint64_t s = 0; s < 100; ++s)
    EXPECT_TRUE(test::slot_is(*region_, s, 1.0f + static_cast<float>(s), -1.5f - static_cast<float>(s))) << s;

  // The consumer reopens capture; the new owner overwrites from slot 0 on.
  header().capture_deadline.store(g_now + 1000);
  tap_.run(region_.get(), Block(10, 500.0));
  EXPECT_EQ(header().write_index.load(), 10u);
  EXPECT_TRUE(test::slot_is(*region_, 9, 509.0f, -509.5f));
  EXPECT_TRUE(test::slot_is(*region_, 10, 11.0f, -11.5f));
}

TEST_F(AudioTapTest, FrameTotalCountsEachInstancesOwnFramesAcrossHoldingPeriods) {
  Instance a{0xA000'0000'0000'0001};
  Instance b{0xB000'0000'0000'0001};
  const Block ten(10);
  const Block five(5);

  for (int i = 0; i < 3; ++i) a.run(region_.get(), ten);
  EXPECT_EQ(header().frame_total.load(), 30u);
  EXPECT_EQ(header().write_index.load(), 0u);  // capture closed throughout

  b.run(region_.get(), five);  // a is live: b waits and counts nothing
  EXPECT_EQ(b.frame_total, 0);
  EXPECT_EQ(header().frame_total.load(), 30u);

  g_now += kStaleMs;
  b.run(region_.get(), five);  // takeover: b's own count, not a's carried on
  EXPECT_EQ(header().owner_token.load(), b.token);
  EXPECT_EQ(header().frame_total.load(), 5u);

  a.run(region_.get(), ten);  // b is live now: a waits
  EXPECT_EQ(a.frame_total, 30);
  EXPECT_EQ(header().frame_total.load(), 5u);

  release(region_.get(), b.token);
  a.run(region_.get(), ten);  // a claims the free region and goes on from 30
  EXPECT_EQ(header().owner_token.load(), a.token);
  EXPECT_EQ(header().frame_total.load(), 40u);
  EXPECT_EQ(a.frame_total, 40);
  EXPECT_EQ(b.frame_total, 5);
}

TEST_F(AudioTapTest, ReleaseByTheOwnerClosesCaptureAndFreesTheRegionAndNobodyElseCan) {
  struct Case {
    const char* name;
    std::uint64_t owner;
    bool releases;
  };
  const Case cases[] = {
      {"owner", tap_.token, true},
      {"another instance", kOtherToken, false},
      {"nobody", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    const HeaderWords before = {kMagic, 44100, 1234, kNow - 5, kNow + 1000, c.owner, 5678};
    test::set_header(header(), before);
    release(region_.get(), tap_.token);
    if (c.releases) {
      // Magic, sample rate, write index and frame total keep their values.
      const HeaderWords after = {kMagic, 44100, 1234, 0, 0, 0, 5678};
      EXPECT_EQ(test::header_words(header()), after);
    } else {
      EXPECT_EQ(test::header_words(header()), before);
    }
  }
  release(nullptr, tap_.token);  // an inert instance has no view
}

// The order of the stores of one protocol step, seen from another thread.
// The main thread runs the step many times from the same start; an observer
// reads the words latest-written first, and a later word found at its new
// value means that every earlier word must be found at its new value too:
// seq_cst stores are seen in one order by everyone.
class StoreOrderTest : public AudioTapTest {
 protected:
  struct Word {
    std::atomic<std::uint64_t>* word;
    std::uint64_t before;
    std::uint64_t after;
  };

  // The step of one block by the tap, its own count starting at 0 each time.
  std::function<void()> block_from_a_count_of_0(const Block& block) {
    return [this, &block] {
      tap_.frame_total = 0;
      tap_.run(region_.get(), block);
    };
  }

  // `words` in the order the step writes them, each with its value before
  // and after the step.
  void expect_written_in_order(const std::vector<Word>& words, const std::function<void()>& step) {
    constexpr int kRounds = 20000;
    std::atomic<std::uint64_t> phase{0};  // odd while a step runs
    std::atomic<bool> done{false};
    std::atomic<int> out_of_order{0};
    std::atomic<int> caught_part_way{0};

    std::thread observer([&] {
      std::vector<bool> updated(words.size());
      while (!done.load()) {
        const std::uint64_t p = phase.load();
        if (p % 2 == 0) continue;
        for (std::size_t i = words.size(); i-- > 0;) updated[i] = words[i].word->load() == words[i].after;
        if (phase.load() != p) continue;  // a reset for the next round may have mixed in
        bool later_updated = false;
        bool mixed = false;
        for (std::size_t i = words.size(); i-- > 0;) {
          if (later_updated && !updated[i]) out_of_order.fetch_add(1);
          mixed = mixed || (updated[i] != updated[0]);
          later_updated = later_updated || updated[i];
        }
        if (mixed) caught_part_way.fetch_add(1);
      }
    });
    for (int round = 0; round < kRounds; ++round) {
      for (const Word& w : words) w.word->store(w.before);
      phase.fetch_add(1);
      step();
      phase.fetch_add(1);
    }
    done.store(true);
    observer.join();
    EXPECT_EQ(out_of_order.load(), 0) << "observer caught " << caught_part_way.load() << " steps part way";
    for (const Word& w : words) EXPECT_EQ(w.word->load(), w.after);
  }
};

TEST_F(StoreOrderTest, ClaimTakesTheTokenThenResetsIndexDeadlineMagicThenStoresLiveness) {
  AudioHeader& h = header();
  const Block block(4);
  expect_written_in_order(
      {
          {&h.owner_token, 0, tap_.token},
          {&h.write_index, 555, 0},
          {&h.capture_deadline, kNow + 100, 0},
          {&h.magic, 0, kMagic},
          {&h.sample_rate, 0, static_cast<std::uint64_t>(kRate)},
          {&h.heartbeat, kNow - 5, kNow},
          {&h.frame_total, 7, 4},
      },
      block_from_a_count_of_0(block));
}

TEST_F(StoreOrderTest, OwnerStoresRateHeartbeatFrameTotalThenPublishesTheWriteIndex) {
  AudioHeader& h = header();
  owned_by(tap_.token, 64);
  const Block block(4);
  expect_written_in_order(
      {
          {&h.sample_rate, 0, static_cast<std::uint64_t>(kRate)},
          {&h.heartbeat, kNow - 5, kNow},
          {&h.frame_total, 7, 4},
          {&h.write_index, 64, 68},
      },
      block_from_a_count_of_0(block));
}

TEST_F(StoreOrderTest, ReleaseClosesCaptureClearsHeartbeatThenFreesTheToken) {
  AudioHeader& h = header();
  expect_written_in_order(
      {
          {&h.capture_deadline, kNow + 100, 0},
          {&h.heartbeat, kNow, 0},
          {&h.owner_token, tap_.token, 0},
      },
      [&] { release(region_.get(), tap_.token); });
}

// A reader that sees the advanced write index sees the block's frames: the
// ring stores come first, and the index exchange publishes them. Frame f of
// the stream carries f itself, so a slot still holding an older lap's frame
// (or nothing yet) shows.
TEST_F(AudioTapTest, WriteIndexPublishesTheFramesBelowIt) {
  constexpr std::uint64_t kBlock = 4096;  // long copies: the reader often runs beside one
  constexpr std::uint64_t kBlocks = 3 * kRingFrames / kBlock;
  owned_by(tap_.token, 0);
  header().capture_deadline.store(kNow + 1000);
  std::atomic<bool> done{false};
  std::atomic<int> unpublished{0};
  std::thread reader([&] {
    while (!done.load()) {
      const std::uint64_t w = header().write_index.load();
      if (w == 0) continue;
      const std::uint64_t newest = w - 1;  // the last frame the block wrote
      const float left =
          std::atomic_ref<float>(region_->ring[newest & kRingMask].left).load(std::memory_order_relaxed);
      // Skip the reading if the writer may have started on this slot's next lap.
      if (header().write_index.load() - w >= kRingFrames - kBlock) continue;
      if (left != static_cast<float>(newest)) unpublished.fetch_add(1);
    }
  });
  Block block(kBlock, 0.0);
  for (std::uint64_t i = 0; i < kBlocks; ++i) {
    for (std::uint64_t k = 0; k < kBlock; ++k) block.left[k] = static_cast<double>(i * kBlock + k);
    tap_.run(region_.get(), block);
  }
  done.store(true);
  reader.join();
  EXPECT_EQ(unpublished.load(), 0);
  EXPECT_EQ(header().write_index.load(), kBlock * kBlocks);
}

}  // namespace
}  // namespace qz::audio
