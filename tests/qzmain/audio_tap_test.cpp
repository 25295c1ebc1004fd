// The audio bridge protocol of the tap, on a region in memory with a tick the
// tests set.
#include "qzmain/audio_tap.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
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

// The header word each step writes (none for the ring copy).
constexpr std::size_t kNoWord = SIZE_MAX;
std::size_t word_of(TapStep step) {
  switch (step) {
    case TapStep::kClaimOwner:
    case TapStep::kReleaseOwner: return 5;
    case TapStep::kClaimWriteIndex:
    case TapStep::kWriteIndex: return 2;
    case TapStep::kClaimDeadline:
    case TapStep::kReleaseDeadline: return 4;
    case TapStep::kClaimMagic: return 0;
    case TapStep::kSampleRate: return 1;
    case TapStep::kHeartbeat:
    case TapStep::kReleaseHeartbeat: return 3;
    case TapStep::kFrameTotal: return 6;
    case TapStep::kRing: return kNoWord;
  }
  return kNoWord;
}

// What an instance's call did, step by step, seen through the step seam: the
// header as it stood just before each shared write, and whether the block's
// frames were in the ring by then.
struct StepRecord {
  TapStep step;
  HeaderWords words;
  bool block_in_ring;
};

// Installs the step hook for its lifetime. At each step it records, and at
// the first `interrupt_at` step it runs `interruption` (another instance, a
// consumer) as if this call had been held up right there.
class StepSeam {
 public:
  explicit StepSeam(AudioRegion& region, std::function<bool()> block_in_ring = [] { return false; })
      : region_(region), block_in_ring_(std::move(block_in_ring)) {
    HookedSteps::context = this;
    HookedSteps::hook = [](TapStep step, void* context) { static_cast<StepSeam*>(context)->at(step); };
  }
  ~StepSeam() {
    HookedSteps::hook = nullptr;
    HookedSteps::context = nullptr;
  }
  StepSeam(const StepSeam&) = delete;
  StepSeam& operator=(const StepSeam&) = delete;

  // From now on, at each step the seam overwrites every word that an earlier
  // step wrote (and that the call does not read back: magic, sample rate,
  // heartbeat, frame total) with a marker of its own, and counts the markers
  // found overwritten at the next step or by rewrites_at_end(): a word
  // written again after its own step.
  void mark_written_words() { marking_ = true; }
  int rewrites_at_end() {
    check_markers(test::header_words(region_.header));
    return rewrites_;
  }

  void interrupt_at(TapStep step, std::function<void()> interruption) {
    interrupt_step_ = step;
    interruption_ = std::move(interruption);
  }
  std::vector<TapStep> steps() const {
    std::vector<TapStep> out;
    for (const StepRecord& r : records) out.push_back(r.step);
    return out;
  }

  std::vector<StepRecord> records;

 private:
  static bool read_back_by_the_call(std::size_t word) { return word == 2 || word == 4 || word == 5; }

  void check_markers(const HeaderWords& words) {
    for (std::size_t w = 0; w < words.size(); ++w)
      if (marker_[w] != 0 && words[w] != marker_[w]) ++rewrites_;
  }

  void at(TapStep step) {
    records.push_back({step, test::header_words(region_.header), block_in_ring_()});
    if (marking_) {
      check_markers(records.back().words);
      for (std::size_t i = 0; i + 1 < records.size(); ++i) {
        const std::size_t w = word_of(records[i].step);
        if (w == kNoWord || read_back_by_the_call(w)) continue;
        marker_[w] = 0x4D41'524B'0000'0000u + records.size() * 8 + w;
      }
      set_marked_words();
    }
    if (interruption_ && step == interrupt_step_) {
      auto run = std::move(interruption_);
      interruption_ = nullptr;
      run();
    }
  }

  void set_marked_words() {
    HeaderWords words = test::header_words(region_.header);
    for (std::size_t w = 0; w < words.size(); ++w)
      if (marker_[w] != 0) words[w] = marker_[w];
    test::set_header(region_.header, words);
  }

  AudioRegion& region_;
  std::function<bool()> block_in_ring_;
  bool marking_ = false;
  HeaderWords marker_{};
  int rewrites_ = 0;
  TapStep interrupt_step_{};
  std::function<void()> interruption_;
};

void run_hooked(Instance& instance, AudioRegion* region, const Block& block) {
  perform_block<HookedSteps>(region, instance.token, instance.sample_rate, instance.frame_total, fake_tick,
                             block.ins, 2, block.frames());
}

// Each shared write of a claim, of an owner's block and of a release, in
// order, once each: before step i every word written by an earlier step
// holds its new value and every later one its old value (the values are
// chosen so that each step changes its word). The ring is filled before the
// write index publishes it.
TEST_F(AudioTapTest, EachCallMakesItsWritesOnceEachInProtocolOrder) {
  const Block block(4, 100.0);
  struct Case {
    const char* name;
    HeaderWords start;
    bool release;
    std::vector<TapStep> steps;
  };
  const std::uint64_t own = tap_.token;
  const Case cases[] = {
      {"claim of a free region",
       {0, 0, 555, kNow - 5, kNow + 100, 0, 7},
       false,
       {TapStep::kClaimOwner, TapStep::kClaimWriteIndex, TapStep::kClaimDeadline, TapStep::kClaimMagic,
        TapStep::kSampleRate, TapStep::kHeartbeat, TapStep::kFrameTotal}},
      {"owner's block, capture open",
       {kMagic, 0, 64, kNow - 5, kNow + 100, own, 7},
       false,
       {TapStep::kSampleRate, TapStep::kHeartbeat, TapStep::kFrameTotal, TapStep::kRing, TapStep::kWriteIndex}},
      {"owner's block, capture closed",
       {kMagic, 0, 64, kNow - 5, 0, own, 7},
       false,
       {TapStep::kSampleRate, TapStep::kHeartbeat, TapStep::kFrameTotal}},
      // A word that already holds its value is not written: in the steady
      // state a block makes two locked writes, or one with capture closed.
      {"owner's block within the tick of its last one",
       {kMagic, kRate, 64, kNow, kNow + 100, own, 7},
       false,
       {TapStep::kFrameTotal, TapStep::kRing, TapStep::kWriteIndex}},
      {"owner's block within the tick of its last one, capture closed",
       {kMagic, kRate, 64, kNow, 0, own, 7},
       false,
       {TapStep::kFrameTotal}},
      {"owner's block in a new tick", {kMagic, kRate, 64, kNow - 1, kNow + 100, own, 7}, false,
       {TapStep::kHeartbeat, TapStep::kFrameTotal, TapStep::kRing, TapStep::kWriteIndex}},
      {"owner's block after a change of rate", {kMagic, 44100, 64, kNow, kNow + 100, own, 7}, false,
       {TapStep::kSampleRate, TapStep::kFrameTotal, TapStep::kRing, TapStep::kWriteIndex}},
      {"release", {kMagic, 44100, 64, kNow - 5, kNow + 100, own, 7}, true,
       {TapStep::kReleaseDeadline, TapStep::kReleaseHeartbeat, TapStep::kReleaseOwner}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    test::set_header(header(), c.start);
    const std::uint64_t first_slot = c.start[2];
    StepSeam seam(*region_, [&] { return test::slot_is(*region_, first_slot + 3, 103.0f, -103.5f); });
    if (c.release) {
      release<HookedSteps>(region_.get(), tap_.token);
    } else {
      run_hooked(tap_, region_.get(), block);
    }
    const HeaderWords end = test::header_words(header());

    ASSERT_EQ(seam.steps(), c.steps);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const StepRecord& r = seam.records[i];
      for (std::size_t j = 0; j < c.steps.size(); ++j) {
        const std::size_t w = word_of(c.steps[j]);
        if (w == kNoWord) continue;
        ASSERT_NE(c.start[w], end[w]) << "word " << w << " must change for the order to show";
        EXPECT_EQ(r.words[w], j < i ? end[w] : c.start[w]) << "word " << w << " before step " << i;
      }
      // The block's frames reach the ring between the ring step and the
      // write index's step, never later.
      if (r.step == TapStep::kRing) {
        EXPECT_FALSE(r.block_in_ring);
      }
      if (r.step == TapStep::kWriteIndex) {
        EXPECT_TRUE(r.block_in_ring);
      }
    }

    // Once more from the same start: no word is written again after its step.
    SetUp();
    test::set_header(header(), c.start);
    StepSeam marking(*region_);
    marking.mark_written_words();
    if (c.release) {
      release<HookedSteps>(region_.get(), tap_.token);
    } else {
      run_hooked(tap_, region_.get(), block);
    }
    EXPECT_EQ(marking.steps(), c.steps);
    EXPECT_EQ(marking.rewrites_at_end(), 0);
  }
}

// An instance held up at any one of its shared writes while another takes
// the region over (its heartbeat had aged past kStaleMs meanwhile), then
// resumed: it writes none of the new owner's header words, copies nothing
// into the ring once it has lost the region, and publishes nothing into the
// new stream. (The copy itself cannot be made conditional: one held up in
// the midst of it still fills the slots its block was meant for; its write
// index is refused all the same.)
TEST_F(AudioTapTest, InstanceTakenOverPartWayThroughACallWritesNothingAfterwards) {
  enum class Call { kClaim, kOwnersBlock, kRelease };
  struct Case {
    Call call;
    TapStep held_at;
    // The block finds its rate and heartbeat already in place, so that its
    // first shared write is the frame total's.
    bool steady = false;
  };
  const Case cases[] = {
      {Call::kOwnersBlock, TapStep::kFrameTotal, true}, {Call::kOwnersBlock, TapStep::kRing, true},
      {Call::kOwnersBlock, TapStep::kWriteIndex, true},
      {Call::kClaim, TapStep::kClaimOwner},        {Call::kClaim, TapStep::kClaimWriteIndex},
      {Call::kClaim, TapStep::kClaimDeadline},     {Call::kClaim, TapStep::kClaimMagic},
      {Call::kClaim, TapStep::kSampleRate},        {Call::kClaim, TapStep::kHeartbeat},
      {Call::kClaim, TapStep::kFrameTotal},        {Call::kOwnersBlock, TapStep::kSampleRate},
      {Call::kOwnersBlock, TapStep::kHeartbeat},   {Call::kOwnersBlock, TapStep::kFrameTotal},
      {Call::kOwnersBlock, TapStep::kRing},        {Call::kOwnersBlock, TapStep::kWriteIndex},
      {Call::kRelease, TapStep::kReleaseDeadline}, {Call::kRelease, TapStep::kReleaseHeartbeat},
      {Call::kRelease, TapStep::kReleaseOwner},
  };
  const Block stalled_block(16, 100.0);
  const Block new_owners_block(8, 500.0);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "call " << static_cast<int>(c.call) << ", held at step "
                                    << static_cast<int>(c.held_at) << (c.steady ? ", steady state" : ""));
    SetUp();
    test::fill_ring(*region_, 7000.0f);
    if (c.call == Call::kClaim) {
      test::set_header(header(), {0, 0, 555, kNow - 5, kNow + 100, 0, 7});
    } else {
      owned_by(tap_.token, 1000);
    }
    if (c.steady) {
      header().sample_rate.store(static_cast<std::uint64_t>(tap_.sample_rate));
      header().heartbeat.store(kNow);
    }
    tap_.frame_total = 40;
    Instance new_owner{kOtherToken};
    HeaderWords after_takeover{};
    StepSeam seam(*region_);
    seam.interrupt_at(c.held_at, [&] {
      g_now = kNow + kStaleMs;
      new_owner.run(region_.get(), new_owners_block);  // takes over, closes capture
      header().capture_deadline.store(g_now + 1000);   // the consumer reopens it
      new_owner.run(region_.get(), new_owners_block);  // frames 0..7 of the new stream
      after_takeover = test::header_words(header());
    });

    if (c.call == Call::kRelease) {
      release<HookedSteps>(region_.get(), tap_.token);
    } else {
      run_hooked(tap_, region_.get(), stalled_block);
    }

    ASSERT_EQ(after_takeover[5], new_owner.token) << "the takeover did not happen";
    EXPECT_EQ(test::header_words(header()), after_takeover);
    for (std::uint64_t s = 0; s < 8; ++s)
      EXPECT_TRUE(test::slot_is(*region_, s, 500.0f + static_cast<float>(s), -500.5f - static_cast<float>(s))) << s;
    // The slots the held-up block was meant for: written only by a copy
    // made before the takeover.
    const bool copied = c.call == Call::kOwnersBlock && c.held_at == TapStep::kWriteIndex;
    EXPECT_EQ(test::slot_is(*region_, 1000, 100.0f, -100.5f), copied);
    EXPECT_EQ(test::slot_is(*region_, 1015, 115.0f, -115.5f), copied);
    // Only a block whose frame total reached the region counts as processed
    // while holding it.
    const bool counted = c.call == Call::kOwnersBlock &&
                         (c.held_at == TapStep::kRing || c.held_at == TapStep::kWriteIndex);
    EXPECT_EQ(tap_.frame_total, counted ? 56 : 40);
  }
}

}  // namespace
}  // namespace qz::audio
