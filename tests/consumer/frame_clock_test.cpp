// The frame clock against a simulated device: blocks published at a crystal's
// pace (off its nominal rate by a known number of ppm, each publish a little
// late by the writer's wake-up jitter) and a reader that polls at irregular
// intervals. The simulation knows every publish time, so the estimate is
// judged against the truth.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "consumer/frame_clock.h"

namespace qz::consumer {
namespace {

constexpr std::int64_t kRate = 48000;
constexpr std::uint64_t kOwner = 0xA001;

struct Publish {
  std::uint64_t index;  // the write index after the block
  std::int64_t ns;      // when it was published
};

class Device {
 public:
  Device(double ppm, std::uint64_t block, std::uint32_t seed)
      : ns_per_frame_(1e9 / (static_cast<double>(kRate) * (1.0 + ppm * 1e-6))), block_(block), rng_(seed) {}

  // Blocks published up to now_ns, in order.
  void run_until(std::int64_t now_ns, std::vector<Publish>& out) {
    for (;;) {
      const std::uint64_t next = index_ + block_;
      const auto due = start_ns_ + static_cast<std::int64_t>(std::llround(static_cast<double>(next - base_) * ns_per_frame_));
      const std::int64_t at = due + static_cast<std::int64_t>(jitter_(rng_));
      if (at > now_ns) return;
      index_ = next;
      out.push_back({index_, at});
    }
  }
  // The device stops for a while (the tap got no blocks) and goes on.
  void pause(std::int64_t ns) { start_ns_ += ns; }
  // A new stream: another owner starts at frame 0.
  void restart_at(std::int64_t ns) {
    index_ = 0;
    base_ = 0;
    start_ns_ = ns;
  }
  std::uint64_t index() const { return index_; }
  // The true publish time of the moment the write index reached frame.
  std::int64_t true_time(std::uint64_t frame) const {
    return start_ns_ + static_cast<std::int64_t>(std::llround(static_cast<double>(frame - base_) * ns_per_frame_));
  }

 private:
  double ns_per_frame_;
  std::uint64_t block_;
  std::uint64_t index_ = 0;
  std::uint64_t base_ = 0;
  std::int64_t start_ns_ = 1'000'000'000;
  std::mt19937 rng_;
  std::exponential_distribution<double> jitter_{1.0 / 15'000.0};  // mean 15 us late
};

struct Trace {
  FrameClock clock;
  std::vector<Publish> published;
  std::vector<double> errors_ns;  // |estimated - true| time of published frames
};

// Polls the device every poll_min..poll_max ns for seconds, feeding the clock.
// With measure, each publish seen is judged against the estimate made after
// it (what a consumer placing a frame would use).
void poll(Trace& run, Device& device, std::uint64_t owner, std::int64_t& now, double seconds, std::int64_t poll_min,
          std::int64_t poll_max, std::uint32_t seed, bool measure = false) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<std::int64_t> gap(poll_min, poll_max);
  const std::int64_t end = now + static_cast<std::int64_t>(seconds * 1e9);
  std::size_t judged = run.published.size();
  while (now < end) {
    now += gap(rng);
    device.run_until(now, run.published);
    run.clock.observe(owner, kRate, device.index(), now);
    if (!measure) continue;
    const ClockEstimate e = run.clock.estimate();
    for (; judged < run.published.size(); ++judged) {
      if (!e.valid) continue;
      const Publish& p = run.published[judged];
      // The publish without the writer's jitter: the device's own time.
      run.errors_ns.push_back(std::abs(static_cast<double>(time_of_frame(e, p.index) - device.true_time(p.index))));
    }
  }
}

double percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}

struct DriftCase {
  double ppm;
  std::uint64_t block;
  std::int64_t poll_min, poll_max;  // ns between polls
};

class FrameClockDrift : public testing::TestWithParam<DriftCase> {};

TEST_P(FrameClockDrift, MeasuresTheCrystalsDeviationAndPlacesFramesInSystemTime) {
  const DriftCase c = GetParam();
  Device device(c.ppm, c.block, 7);
  Trace run;
  std::int64_t now = 1'000'000'000;
  poll(run, device, kOwner, now, 10.0, c.poll_min, c.poll_max, 11);
  const ClockEstimate e = run.clock.estimate();
  ASSERT_TRUE(e.valid);
  EXPECT_EQ(e.resets, 0u) << "a steady stream is never taken for a gap";
  EXPECT_NEAR(e.ppm, c.ppm, 5.0);
  EXPECT_GT(e.ppm_uncertainty, 0.0);
  EXPECT_LT(e.ppm_uncertainty, 5.0);
  EXPECT_LE(std::abs(e.ppm - c.ppm), 6 * e.ppm_uncertainty + 0.5) << "the uncertainty says how far off it may be";
  EXPECT_EQ(e.owner, kOwner);
  EXPECT_EQ(e.nominal_rate, kRate);
  // Further on, every frame placed by the estimate at hand.
  poll(run, device, kOwner, now, 2.0, c.poll_min, c.poll_max, 13, true);
  ASSERT_FALSE(run.errors_ns.empty());
  EXPECT_LT(percentile(run.errors_ns, 0.99), 200'000.0);
  // And a frame a little ahead, from the last estimate.
  const ClockEstimate last = run.clock.estimate();
  const std::uint64_t ahead = device.index() + static_cast<std::uint64_t>(kRate / 10);
  EXPECT_LT(std::abs(static_cast<double>(time_of_frame(last, ahead) - device.true_time(ahead))), 200'000.0);
}

INSTANTIATE_TEST_SUITE_P(Cases, FrameClockDrift,
                         testing::Values(DriftCase{-300, 64, 200'000, 2'000'000}, DriftCase{0, 64, 200'000, 2'000'000},
                                         DriftCase{300, 64, 200'000, 2'000'000},
                                         DriftCase{-300, 512, 200'000, 2'000'000},
                                         DriftCase{300, 512, 200'000, 2'000'000}));

// A reader that looks only every 20 to 100 ms brackets each publish within a
// block: the estimate is rougher, and says so.
TEST(FrameClock, ASparseReaderGetsARougherEstimateThatStatesItsUncertainty) {
  Device device(120, 512, 31);
  Trace run;
  std::int64_t now = 1'000'000'000;
  poll(run, device, kOwner, now, 10.0, 20'000'000, 100'000'000, 32);
  const ClockEstimate e = run.clock.estimate();
  ASSERT_TRUE(e.valid);
  EXPECT_EQ(e.resets, 0u) << "polls far apart are no gap in the stream";
  EXPECT_LE(std::abs(e.ppm - 120), 4 * e.ppm_uncertainty);
  EXPECT_LT(e.ppm_uncertainty, 100.0);
  poll(run, device, kOwner, now, 2.0, 20'000'000, 100'000'000, 33, true);
  // Each poll sees many blocks; the newest came within a block before it,
  // and the line through them is not drawn early by the long brackets.
  EXPECT_LT(percentile(run.errors_ns, 0.99), 1e9 * 512 / kRate / 10) << "within a tenth of a block";
}

TEST(FrameClock, IsNotValidUntilTheWindowSpansEnough) {
  Device device(0, 64, 1);
  Trace run;
  std::int64_t now = 1'000'000'000;
  EXPECT_FALSE(run.clock.estimate().valid);
  poll(run, device, kOwner, now, 0.1, 500'000, 1'000'000, 2);
  EXPECT_FALSE(run.clock.estimate().valid);
  EXPECT_GT(run.clock.estimate().observations, 0u);
  poll(run, device, kOwner, now, 0.3, 500'000, 1'000'000, 3);
  EXPECT_TRUE(run.clock.estimate().valid);
}

// Whatever ends the stream starts the estimate again, which says so and
// converges once more on the new stream.
TEST(FrameClock, StartsAgainAtAnOwnerChangeAGapARateChangeOrAnIndexGoingBack) {
  Device device(250, 128, 5);
  Trace run;
  std::int64_t now = 1'000'000'000;
  poll(run, device, kOwner, now, 3.0, 200'000, 2'000'000, 6);
  ASSERT_TRUE(run.clock.estimate().valid);
  ASSERT_EQ(run.clock.estimate().resets, 0u);

  // The tap stops getting blocks for 300 ms.
  device.pause(300'000'000);
  poll(run, device, kOwner, now, 0.5, 200'000, 2'000'000, 8);
  EXPECT_EQ(run.clock.estimate().resets, 1u);
  poll(run, device, kOwner, now, 3.0, 200'000, 2'000'000, 9);
  EXPECT_TRUE(run.clock.estimate().valid);
  // Three seconds in: near, though not yet as near as after ten.
  EXPECT_NEAR(run.clock.estimate().ppm, 250, 25.0);

  // Another owner: its stream starts at frame 0.
  device.restart_at(now);
  poll(run, device, 0xB002, now, 0.05, 200'000, 2'000'000, 10);
  ClockEstimate e = run.clock.estimate();
  EXPECT_EQ(e.resets, 2u);
  EXPECT_EQ(e.owner, 0xB002u);
  EXPECT_FALSE(e.valid);
  poll(run, device, 0xB002, now, 3.0, 200'000, 2'000'000, 12);
  e = run.clock.estimate();
  EXPECT_TRUE(e.valid);
  EXPECT_NEAR(e.ppm, 250, 25.0);

  // A release ends the stream: its estimate stays to place its last frames.
  const std::uint64_t released_at = device.index();
  run.clock.observe(0, kRate, released_at, now += 1'000'000);
  run.clock.observe(0, kRate, released_at, now += 5'000'000);
  EXPECT_TRUE(run.clock.estimate().valid);
  EXPECT_EQ(run.clock.estimate().resets, 2u);
  EXPECT_EQ(run.clock.estimate().owner, 0xB002u);

  // The same instance claims again at another nominal rate: given up.
  run.clock.observe(0xB002, 44100, 0, now += 1'000'000);
  EXPECT_EQ(run.clock.estimate().resets, 3u);
  EXPECT_EQ(run.clock.estimate().nominal_rate, 44100);
  EXPECT_FALSE(run.clock.estimate().valid);
  for (std::uint64_t index = 441; index <= 4410; index += 441)
    run.clock.observe(0xB002, 44100, index, now += 10'000'000);
  // Its write index going back under the same token (claimed once more).
  run.clock.observe(0xB002, 44100, 441, now += 1'000'000);
  EXPECT_EQ(run.clock.estimate().resets, 4u);
  EXPECT_FALSE(run.clock.estimate().valid);
  // Nothing was built on yet, so nothing more is given up.
  run.clock.observe(0xB002, kRate, 441, now += 1'000'000);
  EXPECT_EQ(run.clock.estimate().resets, 4u);
}

TEST(FrameClock, TheWindowFollowsACrystalThatChangesPace) {
  Device slow(-200, 256, 21);
  Trace run;
  std::int64_t now = 1'000'000'000;
  poll(run, slow, kOwner, now, 12.0, 200'000, 2'000'000, 22);
  EXPECT_NEAR(run.clock.estimate().ppm, -200, 5.0);
  // The same stream goes on at another pace (a crystal warming up): the
  // window forgets the old pace within its length. Continue the stream from
  // where it stands so that no gap is seen.
  FrameClock& clock = run.clock;
  const std::uint64_t base_index = slow.index();
  const std::int64_t base_ns = slow.true_time(base_index);
  const double ns_per_frame = 1e9 / (kRate * (1.0 + 100e-6));
  std::mt19937 rng(23);
  std::uniform_int_distribution<std::int64_t> gap(200'000, 2'000'000);
  std::uint64_t index = base_index;
  const std::int64_t end = now + 12'000'000'000;
  while (now < end) {
    now += gap(rng);
    while (base_ns + std::llround(static_cast<double>(index + 256 - base_index) * ns_per_frame) <= now) index += 256;
    clock.observe(kOwner, kRate, index, now);
  }
  const ClockEstimate e = clock.estimate();
  EXPECT_EQ(e.resets, 0u);
  EXPECT_NEAR(e.ppm, 100, 5.0);
}

// A reader preempted between reading the write index and reading the clock
// after it: the index it saw is older than the poll's second time says.
// Timed on both sides, such a poll is a wide bracket, not a narrow late one.
TEST(FrameClock, APollPreemptedBetweenItsReadsIsNoNarrowBracket) {
  Device device(80, 128, 41);
  Trace run;
  std::mt19937 rng(42);
  std::uniform_int_distribution<std::int64_t> gap(200'000, 2'000'000);
  std::int64_t now = 1'000'000'000;
  std::vector<double> errors;
  for (int i = 0; now < 13'000'000'000; ++i) {
    now += gap(rng);
    device.run_until(now, run.published);
    // Every seventh poll is held up 4 ms after its index read.
    const std::int64_t after = i % 7 == 0 ? now + 4'000'000 : now;
    run.clock.observe(kOwner, kRate, device.index(), now, after);
    now = after;
  }
  const ClockEstimate e = run.clock.estimate();
  ASSERT_TRUE(e.valid);
  EXPECT_EQ(e.resets, 0u);
  EXPECT_NEAR(e.ppm, 80, 5.0);
  EXPECT_LT(std::abs(static_cast<double>(time_of_frame(e, device.index()) - device.true_time(device.index()))),
            200'000.0);
}

// An index jump no device makes (far more frames than the time since the
// previous poll allows) starts the stream again instead of being measured.
TEST(FrameClock, AnImpossibleAdvanceStartsAgainAndComputesNothingOutOfRange) {
  FrameClock clock;
  clock.observe(1, 1, 0, 1'000'000'000);
  clock.observe(1, 1, 9'223'372'037, 1'001'000'000);
  EXPECT_EQ(clock.estimate().observations, 0u);
  clock.observe(1, 1, 9'223'372'037 + 2, 3'001'000'000);
  clock.observe(1, 1, ~0ull, 3'002'000'000);
  EXPECT_EQ(clock.estimate().observations, 0u);
  EXPECT_FALSE(clock.estimate().valid);
}

TEST(FrameClock, FrameAtTimeIsTheInverseOfTimeOfFrame) {
  ClockEstimate e;
  e.valid = true;
  e.anchor_frame = 480000;
  e.anchor_ns = 10'000'000'000;
  e.ns_per_frame = 1e9 / 48000.0;
  for (std::uint64_t frame : {0ull, 1ull, 479999ull, 480000ull, 480001ull, 960000ull}) {
    EXPECT_EQ(frame_at_time(e, time_of_frame(e, frame)), frame) << frame;
  }
  EXPECT_EQ(time_of_frame(e, 432000), 9'000'000'000) << "a frame before the anchor lies before it";
  EXPECT_EQ(frame_at_time(e, 0), 0u) << "before the stream began";
}

}  // namespace
}  // namespace qz::consumer
