// The frame clock against a simulated device: blocks published at a crystal's
// pace (off its nominal rate by a known number of ppm, each publish a little
// late by the writer's wake-up jitter) and a reader that polls at irregular
// intervals. The simulation knows every publish time, so the estimate is
// judged against the truth.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include "consumer/frame_clock.h"
#include "platform/clock.h"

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
      const std::int64_t at = std::max(due + static_cast<std::int64_t>(jitter_(rng_)) + hold_, held_until_);
      if (at > now_ns) return;
      // A block held back holds back those after it until it is out.
      held_until_ = hold_ > 0 ? at : held_until_;
      hold_ = 0;
      index_ = next;
      out.push_back({index_, at});
    }
  }
  // The device stops for a while (the tap got no blocks) and goes on.
  void pause(std::int64_t ns) { start_ns_ += ns; }
  // The writer publishes its next block ns late (a host that stalled once).
  void hold_next(std::int64_t ns) { hold_ = ns; }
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
  std::int64_t hold_ = 0, held_until_ = 0;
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
  EXPECT_GT(e.ppm_uncertainty, 0.0);
  EXPECT_LT(e.ppm_uncertainty, 10.0);
  EXPECT_LE(std::abs(e.ppm - c.ppm), 3 * e.ppm_uncertainty) << "the uncertainty says how far off it may be";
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

// A reader that looks only every 20 to 100 ms never sees a block come by
// itself: its brackets are whole poll intervals, and the estimate says so
// (not valid, or an uncertainty that covers its error). One whose polls
// sometimes come closer (5 to 100 ms) learns the block, and then each
// publish is bracketed within a block before the poll that saw it.
TEST(FrameClock, ASparseReaderGetsARougherEstimateThatStatesItsUncertainty) {
  for (const std::int64_t poll_min : {20'000'000, 5'000'000}) {
    SCOPED_TRACE(poll_min);
    Device device(120, 512, 31);
    Trace run;
    std::int64_t now = 1'000'000'000;
    poll(run, device, kOwner, now, 10.0, poll_min, 100'000'000, 32);
    poll(run, device, kOwner, now, 2.0, poll_min, 100'000'000, 33, true);
    const ClockEstimate e = run.clock.estimate();
    EXPECT_EQ(e.resets, 0u) << "polls far apart are no gap in the stream";
    if (poll_min == 5'000'000) {
      ASSERT_TRUE(e.valid);
      EXPECT_LT(e.ppm_uncertainty, 200.0);
      // The line through them is not drawn early by the long brackets.
      EXPECT_LT(percentile(run.errors_ns, 0.99), 1e9 * 512 / kRate / 10) << "within a tenth of a block";
    }
    if (!e.valid) continue;
    EXPECT_LE(std::abs(e.ppm - 120), 3 * e.ppm_uncertainty);
    EXPECT_LE(std::abs(static_cast<double>(e.anchor_ns - device.true_time(e.anchor_frame))),
              3 * e.time_uncertainty_ns + 15'000);
  }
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

// One block published 5 ms late (the host stalled once, short of the next
// block, so that the polls see it late): the estimate does not move, nor
// what it says of itself; and after a reset it is back within 5 ppm in a
// few seconds, at the sampler's polls as at a consumer's sparse ones.
TEST(FrameClock, OneLateBlockDoesNotMoveTheEstimateAndAResetReconvergesInSeconds) {
  struct Polls {
    std::int64_t min, max;
    double reconverged_s;  // within 5 ppm this long after a reset
  };
  for (const Polls& p : {Polls{ClockSampler::kMinPollNs, ClockSampler::kMaxPollNs, 3.0},
                         Polls{1'000'000, 30'000'000, 6.0}}) {
    SCOPED_TRACE(p.max);
    const std::int64_t poll_min = p.min, poll_max = p.max;
    ClockEstimate steady, held;
    for (const bool hold : {false, true}) {
      Device device(-120, 512, 51);
      Trace run;
      std::int64_t now = 1'000'000'000;
      poll(run, device, kOwner, now, 8.0, poll_min, poll_max, 52);
      if (hold) device.hold_next(5'000'000);
      poll(run, device, kOwner, now, 2.0, poll_min, poll_max, 53);
      (hold ? held : steady) = run.clock.estimate();
    }
    ASSERT_TRUE(steady.valid && held.valid);
    EXPECT_EQ(held.resets, 0u) << "5 ms is no gap";
    EXPECT_LT(std::abs(held.ppm - steady.ppm), steady.ppm_uncertainty / 2);
    EXPECT_LT(std::abs(static_cast<double>(held.anchor_ns - steady.anchor_ns)), steady.time_uncertainty_ns / 2 + 1000);
    // Nor what it says of itself: the late block is no measure of the
    // writer's jitter.
    EXPECT_LT(held.time_uncertainty_ns, 1.5 * steady.time_uncertainty_ns);
    EXPECT_LT(held.ppm_uncertainty, 1.5 * steady.ppm_uncertainty);

    Device device(-120, 64, 54);
    Trace run;
    std::int64_t now = 1'000'000'000;
    poll(run, device, kOwner, now, 4.0, poll_min, poll_max, 55);
    device.restart_at(now);
    poll(run, device, 0xB002, now, p.reconverged_s, poll_min, poll_max, 56);
    const ClockEstimate e = run.clock.estimate();
    ASSERT_TRUE(e.valid);
    EXPECT_EQ(e.resets, 1u);
    EXPECT_LT(std::abs(e.ppm + 120), 5.0);
    EXPECT_LE(std::abs(e.ppm + 120), 3 * e.ppm_uncertainty);
  }
}

// A writer that starts late and catches up publishes several blocks at once,
// and a reader starved at the same time polls seldom: an advance of six
// blocks that came within less than its own duration looks like one block.
// The brackets drawn for it hold their publishes, so once the real block
// shows they stay: the window keeps the seconds it spans, and the estimate
// is right.
TEST(FrameClock, BlocksThatCameSeveralAtOnceAtTheStartKeepTheirPlaceInTheWindow) {
  constexpr double kPpm = 150;
  constexpr std::uint64_t kBlock = 64, kBurst = 6;
  const double ns_per_frame = 1e9 / (static_cast<double>(kRate) * (1.0 + kPpm * 1e-6));
  const std::int64_t start = 1'000'000'000;
  auto due = [&](std::uint64_t frame) {
    return start + static_cast<std::int64_t>(std::llround(static_cast<double>(frame) * ns_per_frame));
  };
  std::mt19937 rng(61);
  std::exponential_distribution<double> late(1.0 / 15'000.0);
  const std::int64_t steady_from = start + 3'000'000'000, end = start + 11'000'000'000;
  std::uint64_t index = 0;
  // The next publish: in the first seconds a burst of blocks at the last
  // one's time, then each block on its own.
  auto next = [&](std::uint64_t from, std::uint64_t& to) {
    to = from + kBlock;
    while (due(to) < steady_from && to % (kBlock * kBurst) != 0) to += kBlock;
    return due(to) + static_cast<std::int64_t>(late(rng));
  };
  std::uint64_t upcoming = 0;
  std::int64_t publish = next(index, upcoming);
  FrameClock clock;
  std::uniform_int_distribution<std::int64_t> starved(3'500'000, 4'500'000);
  std::uniform_int_distribution<std::int64_t> sampler(ClockSampler::kMinPollNs, ClockSampler::kMaxPollNs);
  for (std::int64_t now = start; now < end;) {
    now += now < steady_from ? starved(rng) : sampler(rng);
    while (publish <= now) {
      index = upcoming;
      publish = std::max(publish, next(index, upcoming));
    }
    clock.observe(kOwner, kRate, index, now);
  }
  const ClockEstimate e = clock.estimate();
  ASSERT_TRUE(e.valid);
  EXPECT_EQ(e.resets, 0u);
  EXPECT_GT(e.span_seconds, 9.9);
  EXPECT_LE(std::abs(e.ppm - kPpm), 3 * e.ppm_uncertainty) << e.ppm << " ± " << e.ppm_uncertainty;
  EXPECT_LT(e.ppm_uncertainty, 1.0);
  EXPECT_LE(std::abs(static_cast<double>(e.anchor_ns - due(e.anchor_frame))), 3 * e.time_uncertainty_ns + 15'000);
}

// A writer on time for the first half of the window and then late by turns:
// every 10 ms it stalls 4 ms and catches up, publishing three or four blocks
// at once. The polls see the newest of each burst, the least late of them;
// the line through every publish lies later over the second half, and the
// two part by tens of ppm. The estimate states that: both the device's own
// deviation and the line of all the publishes lie within two of its sd.
TEST(FrameClock, AWriterLateByTurnsIsStatedAsUncertainAsItsLinesLieApart) {
  constexpr double kPpm = 37;
  constexpr std::uint64_t kBlock = 64;
  const double ns_per_frame = 1e9 / (static_cast<double>(kRate) * (1.0 + kPpm * 1e-6));
  const std::int64_t start = 1'000'000'000, late_from = start + 5'000'000'000, end = start + 10'500'000'000;
  auto due = [&](std::uint64_t frame) {
    return start + static_cast<std::int64_t>(std::llround(static_cast<double>(frame) * ns_per_frame));
  };
  // A stall holds every block due in the first 4 ms of each 10 ms.
  auto published_at = [&](std::uint64_t frame) {
    const std::int64_t t = due(frame) + 15'000;
    if (t < late_from) return t;
    const std::int64_t phase = (t - late_from) % 10'000'000;
    return phase < 4'000'000 ? t - phase + 4'000'000 : t;
  };
  std::vector<Publish> published;
  FrameClock clock;
  std::mt19937 rng(71);
  std::uniform_int_distribution<std::int64_t> sampler(ClockSampler::kMinPollNs, ClockSampler::kMaxPollNs);
  std::uint64_t index = 0;
  for (std::int64_t now = start; now < end;) {
    now += sampler(rng);
    while (published_at(index + kBlock) <= now) {
      index += kBlock;
      published.push_back({index, published_at(index)});
    }
    clock.observe(kOwner, kRate, index, now);
  }
  const ClockEstimate e = clock.estimate();
  ASSERT_TRUE(e.valid);
  // The line of every publish over the estimate's window.
  double n = 0, mf = 0, mt = 0, sxx = 0, sxy = 0;
  const double first = static_cast<double>(e.anchor_frame) - e.span_seconds * static_cast<double>(kRate);
  for (const Publish& p : published) {
    if (static_cast<double>(p.index) < first) continue;
    n += 1;
    mf += static_cast<double>(p.index);
    mt += static_cast<double>(p.ns - start);
  }
  mf /= n;
  mt /= n;
  for (const Publish& p : published) {
    if (static_cast<double>(p.index) < first) continue;
    sxx += (static_cast<double>(p.index) - mf) * (static_cast<double>(p.index) - mf);
    sxy += (static_cast<double>(p.index) - mf) * (static_cast<double>(p.ns - start) - mt);
  }
  const double every_ppm = (1e9 / (sxy / sxx) / static_cast<double>(kRate) - 1.0) * 1e6;
  ASSERT_GT(std::abs(every_ppm - kPpm), 10.0) << "the fixture makes the lines part";
  std::printf("device %+.1f ppm, every publish %+.1f; estimate %+.1f ± %.1f\n", kPpm, every_ppm, e.ppm, e.ppm_uncertainty);
  EXPECT_LE(std::abs(e.ppm - every_ppm), 2 * e.ppm_uncertainty) << e.ppm << " ± " << e.ppm_uncertainty;
  EXPECT_LE(std::abs(e.ppm - kPpm), 2 * e.ppm_uncertainty) << e.ppm << " ± " << e.ppm_uncertainty;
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

// The stated uncertainties against the truth, over the poll patterns a
// consumer uses and the one the library's sampler uses: a fixed-seed Monte
// Carlo of devices (deviation, block, rate, phase) and producers (the
// writer's wake-up jitter, a few ms of it for a loaded host). Each estimate,
// at checkpoints through the run, is judged by its own standard deviations:
// within two of them in at least 90% of cases (coverage), and not so wide
// that the errors are a small fraction of them.
struct Pattern {
  const char* name;
  std::int64_t grid_ns;             // a fixed poll interval, or 0 ...
  std::int64_t poll_min, poll_max;  // ... a random one
  double jitter_mean_ns;            // the writer's mean lateness
  bool known_block;                 // the polls come within a block often enough to show it
  // A busy machine: a poll that falls due while the writer holds the CPU
  // the poller wants (the writer's last writer_busy_ns before a publish:
  // spinning to the moment, say, or all the time from one publish to the
  // next) waits, for up to this share of such polls (the load coming and
  // going over seconds), until the writer has published and let go. The
  // poller knows when it asked to wake; its usual wake-up is a little late.
  double held_by_writer = 0;
  std::int64_t writer_busy_ns = 2'000'000;
};

struct Coverage {
  std::size_t valid = 0, checkpoints = 0;
  std::vector<double> time_z, ppm_z;  // |error| / stated sd
  double within(const std::vector<double>& z, double k) const {
    return z.empty() ? 0 : static_cast<double>(std::count_if(z.begin(), z.end(), [k](double v) { return v <= k; })) /
                               static_cast<double>(z.size());
  }
};

Coverage monte_carlo(const Pattern& p, int runs, std::uint32_t seed) {
  Coverage c;
  std::mt19937 rng(seed);
  const std::uint64_t blocks[] = {64, 256, 512};
  const std::int64_t rates[] = {48000, 44100};
  for (int run = 0; run < runs; ++run) {
    const double ppm = std::uniform_real_distribution<double>(-300, 300)(rng);
    const std::uint64_t block = blocks[rng() % 3];
    const std::int64_t rate = rates[rng() % 2];
    const double ns_per_frame = 1e9 / (static_cast<double>(rate) * (1.0 + ppm * 1e-6));
    std::exponential_distribution<double> late(1.0 / p.jitter_mean_ns);
    std::uniform_int_distribution<std::int64_t> gap(p.poll_min, p.poll_max);
    const std::int64_t start = 1'000'000'000 + static_cast<std::int64_t>(rng() % 50'000'000);
    // A block is published when the writer wakes for it, never before the
    // block ahead of it. The truth an estimate is judged by is the device's
    // line plus the writer's mean lateness over the window's blocks: where
    // the publishes of a frame fall on average.
    std::vector<double> lateness;  // of each block published
    auto truth = [&](std::uint64_t frame) {
      const std::size_t window = static_cast<std::size_t>(10.0 * static_cast<double>(rate) / static_cast<double>(block));
      const std::size_t from = lateness.size() > window ? lateness.size() - window : 0;
      double mean = 0;
      for (std::size_t k = from; k < lateness.size(); ++k) mean += lateness[k];
      mean /= static_cast<double>(lateness.size() - from);
      return static_cast<double>(start) + static_cast<double>(frame) * ns_per_frame + mean;
    };
    auto publish_of = [&](std::uint64_t frame, std::int64_t after) {
      const double due = static_cast<double>(start) + static_cast<double>(frame) * ns_per_frame;
      return std::max(after, static_cast<std::int64_t>(due + late(rng)));
    };
    FrameClock clock;
    std::uint64_t index = 0;
    std::int64_t next_publish = publish_of(block, 0);
    std::int64_t now = 1'000'000'000;
    std::int64_t next_checkpoint = start + 1'500'000'000;
    const std::int64_t end = start + 14'000'000'000;
    std::uniform_real_distribution<double> chance(0, 1);
    std::exponential_distribution<double> wake_latency(1.0 / 5'000.0);
    auto publish_until = [&](std::int64_t t) {
      while (next_publish <= t) {
        index += block;
        lateness.push_back(static_cast<double>(next_publish) - (static_cast<double>(start) + static_cast<double>(index) * ns_per_frame));
        next_publish = publish_of(index + block, next_publish);
      }
    };
    while (now < end) {
      now += p.grid_ns > 0 ? p.grid_ns : gap(rng);
      if (p.held_by_writer > 0) {
        const std::int64_t asked = now;
        publish_until(asked);
        now = asked + 60'000 + static_cast<std::int64_t>(wake_latency(rng));
        const double load = 0.5 + 0.5 * std::sin(static_cast<double>(asked - start) * 1e-9);
        if (next_publish - asked < p.writer_busy_ns && chance(rng) < p.held_by_writer * load) {
          now = std::max(now, next_publish + 20'000);
        }
        publish_until(now);
        clock.observe(ClockPoll{kOwner, rate, index, now, now, asked});
      } else {
        publish_until(now);
        clock.observe(kOwner, rate, index, now);
      }
      if (now < next_checkpoint) continue;
      next_checkpoint += 1'250'000'000;
      ++c.checkpoints;
      const ClockEstimate e = clock.estimate();
      if (!e.valid) continue;
      ++c.valid;
      c.time_z.push_back(std::abs(static_cast<double>(e.anchor_ns) - truth(e.anchor_frame)) / e.time_uncertainty_ns);
      c.ppm_z.push_back(std::abs(e.ppm - ppm) / e.ppm_uncertainty);
    }
  }
  return c;
}

TEST(FrameClock, TheStatedUncertaintiesCoverTheErrorAtEveryPollPattern) {
  const Pattern patterns[] = {
      {"0.5 ms grid", 500'000, 0, 0, 15'000, true},
      {"5 ms grid", 5'000'000, 0, 0, 15'000, true},
      {"20 ms grid", 20'000'000, 0, 0, 15'000, false},
      {"33.3 ms grid", 33'333'333, 0, 0, 15'000, false},
      {"random 0-30 ms", 0, 1'000, 30'000'000, 15'000, true},
      {"sampler", 0, ClockSampler::kMinPollNs, ClockSampler::kMaxPollNs, 15'000, true},
      {"sampler, jittering producer", 0, ClockSampler::kMinPollNs, ClockSampler::kMaxPollNs, 1'000'000, true},
      {"random 0-30 ms, jittering producer", 0, 1'000, 30'000'000, 1'000'000, true},
      {"sampler, busy machine", 0, ClockSampler::kMinPollNs, ClockSampler::kMaxPollNs, 15'000, true, 0.3},
      {"sampler, busy machine, jittering producer", 0, ClockSampler::kMinPollNs, ClockSampler::kMaxPollNs, 1'000'000,
       true, 0.3},
      {"sampler, busy machine, writer always busy", 0, ClockSampler::kMinPollNs, ClockSampler::kMaxPollNs, 1'000'000,
       true, 0.3, 1'000'000'000},
  };
  std::uint32_t seed = 101;
  for (const Pattern& p : patterns) {
    const Coverage c = monte_carlo(p, 24, seed++);
    std::printf("%-36s valid %3zu/%3zu  time within 2 sd %.3f, 0.5 sd %.3f; ppm within 2 sd %.3f, 0.5 sd %.3f\n", p.name,
                c.valid, c.checkpoints, c.within(c.time_z, 2), c.within(c.time_z, 0.5), c.within(c.ppm_z, 2),
                c.within(c.ppm_z, 0.5));
    SCOPED_TRACE(p.name);
    // Most checkpoints have an estimate (the first, 1.5 s in, may not yet
    // on a sparse grid); a grid that hides the block has few, or none.
    if (p.known_block) {
      EXPECT_GE(c.valid * 10, c.checkpoints * 8);
    }
    if (c.valid < 20) continue;
    for (const auto* z : {&c.time_z, &c.ppm_z}) {
      EXPECT_GE(c.within(*z, 2), 0.9) << "two stated sd cover the error";
      // Errors well inside half an sd nearly always: the sd is too wide
      // (normal errors are within it 38% of the time, uniform ones 29%; an
      // estimate that does not know the block states more room).
      EXPECT_LE(c.within(*z, 0.5), 0.95) << "the stated sd is of the error's size";
    }
  }
}

// Poll grids locked to the blocks: every poll sees the same number of
// blocks, and the real block never shows, or shows only where the publish
// nears a poll. The publish sits at the same place in each poll interval;
// the estimate is never confidently wrong (an error of 10 ms stated as
// microseconds), and its stated uncertainty covers the error as often as
// anywhere else. The library's own sampler, on the same device, places the
// frames within a fraction of a block.
TEST(FrameClock, AGridLockedToTheBlocksIsNeverStatedAsExact) {
  struct Aliasing {
    std::int64_t grid_ns;
    std::uint64_t block;
  };
  for (const Aliasing a : {Aliasing{20'000'000, 64}, Aliasing{33'333'333, 64}, Aliasing{40'000'000, 128}}) {
    SCOPED_TRACE(testing::Message() << a.grid_ns << " ns grid, " << a.block << "-frame blocks");
    std::size_t judged = 0, time_covered = 0, ppm_covered = 0;
    for (std::uint32_t seed = 1; seed <= 6; ++seed) {
      Device device(37, a.block, seed);
      Trace run;
      std::int64_t now = 1'000'000'000 + static_cast<std::int64_t>(seed) * 3'333'333;  // another phase each
      for (int checkpoint = 0; checkpoint < 8; ++checkpoint) {
        poll(run, device, kOwner, now, 1.5, a.grid_ns, a.grid_ns, seed);
        const ClockEstimate e = run.clock.estimate();
        if (!e.valid) continue;
        // Against the publishes' mean (the writer is 15 us late on average).
        const double error = static_cast<double>(e.anchor_ns - device.true_time(e.anchor_frame)) - 15'000;
        EXPECT_LE(std::abs(error), 5 * e.time_uncertainty_ns) << "seed " << seed << " at " << checkpoint;
        EXPECT_LE(std::abs(e.ppm - 37), 5 * e.ppm_uncertainty) << "seed " << seed << " at " << checkpoint;
        ++judged;
        time_covered += std::abs(error) <= 2 * e.time_uncertainty_ns;
        ppm_covered += std::abs(e.ppm - 37) <= 2 * e.ppm_uncertainty;
      }
    }
    EXPECT_GE(time_covered * 10, judged * 9);
    EXPECT_GE(ppm_covered * 10, judged * 9);
    Device device(37, a.block, 9);
    Trace run;
    std::int64_t now = 1'000'000'000;
    poll(run, device, kOwner, now, 10.0, ClockSampler::kMinPollNs, ClockSampler::kMaxPollNs, 10);
    const ClockEstimate e = run.clock.estimate();
    ASSERT_TRUE(e.valid);
    EXPECT_LT(std::abs(static_cast<double>(e.anchor_ns - device.true_time(e.anchor_frame))), 100'000.0);
    EXPECT_LT(std::abs(e.ppm - 37), 3 * e.ppm_uncertainty);
    EXPECT_LT(e.ppm_uncertainty, 2.0);
  }
}

// A gap in either direction ends the stream: the time running ahead of the
// frames (the tap stopped getting blocks), or frames coming faster than the
// time allows (a burst, less than a ring).
TEST(FrameClock, AGapEitherWayStartsAgain) {
  for (const bool burst : {false, true}) {
    SCOPED_TRACE(burst ? "a burst" : "a pause");
    Device device(0, 64, 3);
    Trace run;
    std::int64_t now = 1'000'000'000;
    poll(run, device, kOwner, now, 2.0, 200'000, 2'000'000, 4);
    ASSERT_TRUE(run.clock.estimate().valid);
    const std::uint64_t index = device.index();
    if (burst) {
      run.clock.observe(kOwner, kRate, index + 6400, now += 1'000'000);  // 133 ms of frames in 1 ms
    } else {
      run.clock.observe(kOwner, kRate, index + 64, now += 200'000'000);  // one block in 200 ms
    }
    EXPECT_EQ(run.clock.estimate().resets, 1u);
    EXPECT_FALSE(run.clock.estimate().valid);
  }
}

// A new stream's blocks may be another size: what the previous stream's
// advances said of its block is forgotten, or the new stream's brackets
// would be narrowed to a block too short, and stated too exactly.
TEST(FrameClock, ANewStreamForgetsThePreviousStreamsBlock) {
  Device first(0, 64, 5);
  Trace run;
  std::int64_t now = 1'000'000'000;
  poll(run, first, kOwner, now, 2.0, 200'000, 900'000, 6);
  Device second(150, 512, 7);
  second.restart_at(now);
  // Polls every 2 to 30 ms: most see one to three blocks of 512.
  poll(run, second, 0xB002, now, 10.0, 2'000'000, 30'000'000, 8);
  const ClockEstimate e = run.clock.estimate();
  ASSERT_TRUE(e.valid);
  EXPECT_EQ(e.owner, 0xB002u);
  const double error = static_cast<double>(e.anchor_ns - second.true_time(e.anchor_frame));
  EXPECT_LE(std::abs(error), 3 * e.time_uncertainty_ns + 15'000);
  // Bracketed within the new stream's own block: well under one of its
  // 10.7 ms (a stale 64-frame block leaves the brackets short of the
  // publishes, and the estimate milliseconds off).
  EXPECT_LT(std::abs(error), 1'000'000);
  EXPECT_LT(e.time_uncertainty_ns, 1'000'000);
  EXPECT_LE(std::abs(e.ppm - 150), 3 * e.ppm_uncertainty);
}

// A poller's usual wake-up latency is what its recent wake-ups show: on a
// fine timer a few tens of microseconds, and a wake-up later than that by
// more than the margin was held up; on a coarse timer whose wake-ups scatter
// over its tick, none is. Times at the ends of the clock's range are judged
// without overflow.
TEST(FrameClock, AWakeUpIsOffScheduleOnlyWhenLateBeyondThePollersUsualLatency) {
  std::mt19937 rng(3);
  WakeLatency fine;
  std::exponential_distribution<double> usual(1.0 / 5'000.0);
  std::int64_t t = 1'000'000'000;
  for (int i = 0; i < 500; ++i) {
    t += 500'000;
    EXPECT_FALSE(fine.off_schedule(t, t + 60'000 + static_cast<std::int64_t>(usual(rng)))) << i;
  }
  // Not a majority: a third of the wake-ups held up does not move the usual.
  for (int i = 0; i < 500; ++i) {
    t += 500'000;
    const bool held = i % 3 == 0;
    EXPECT_EQ(fine.off_schedule(t, t + (held ? 1'500'000 : 60'000)), held) << i;
  }
  EXPECT_FALSE(fine.off_schedule(t, t + 150'000)) << "within the margin";
  EXPECT_TRUE(fine.off_schedule(t, t + 200'000));

  WakeLatency coarse;
  std::uniform_int_distribution<std::int64_t> tick(0, 15'600'000);
  std::size_t off = 0;
  for (int i = 0; i < 1000; ++i) off += coarse.off_schedule(t, t + tick(rng));
  EXPECT_EQ(off, 0u);

  WakeLatency extreme;
  for (int i = 0; i < 300; ++i) {
    extreme.off_schedule(i % 2 ? INT64_MIN : INT64_MAX, i % 3 ? INT64_MAX : INT64_MIN);
  }
}

// Polls its caller prompted (at a moment of its choosing, perhaps just after
// a publish woke it) place the newest frame, but bracket no publish: alone,
// they make no estimate.
TEST(FrameClock, PromptedPollsPlaceTheIndexButMakeNoEstimate) {
  for (const bool prompted : {true, false}) {
    Device device(40, 64, 61);
    FrameClock clock;
    std::vector<Publish> published;
    std::int64_t now = 1'000'000'000;
    for (int i = 0; i < 2000; ++i) {
      now += 500'000;
      device.run_until(now, published);
      clock.observe(ClockPoll{kOwner, kRate, device.index(), now, now, 0}, prompted);
    }
    const ClockEstimate e = clock.estimate();
    EXPECT_GT(e.observations, 500u);
    EXPECT_EQ(e.valid, !prompted);
  }
}

// A header whose loads are scripted: the owner token read before and after
// the index of one poll.
struct ScriptedHeader {
  struct Load {
    std::vector<std::uint64_t> values;
    mutable std::size_t next = 0;
    std::uint64_t load() const { return values[std::min(next++, values.size() - 1)]; }
  };
  Load owner_token, sample_rate, write_index;
};

// A caller that has just read frames finds them inside the estimate's
// window: the sampler's own newest poll may be a pause (or, on a busy
// machine, a preemption) old, so the estimate polls once itself first. That
// poll brackets nothing (the caller chose its moment, perhaps just after a
// publish woke it), but the frame it saw is the anchor. A simulated device
// publishes 64-frame blocks on the system clock, faster than the sampler's
// pauses.
TEST(ClockSampler, TheAnchorIsNeverBehindWhatWasPublishedBeforeTheCall) {
  const std::int64_t start = platform::monotonic_ns();
  const double block_ns = 64 * 1e9 / kRate;
  auto index_at = [&](std::int64_t t) { return 64 * static_cast<std::uint64_t>(static_cast<double>(t - start) / block_ns); };
  ClockSampler sampler([&](ClockPoll& p) {
    p.owner = kOwner;
    p.sample_rate = kRate;
    p.before_ns = platform::monotonic_ns();
    p.write_index = index_at(p.before_ns);
    p.after_ns = platform::monotonic_ns();
    return true;
  });
  std::size_t valid = 0;
  while (platform::monotonic_ns() - start < 1'200'000'000) {
    const std::uint64_t published = index_at(platform::monotonic_ns());
    const ClockEstimate e = sampler.estimate();
    const std::uint64_t by_then = index_at(platform::monotonic_ns());
    std::this_thread::sleep_for(std::chrono::microseconds(300));
    if (!e.valid) continue;
    ++valid;
    ASSERT_GE(e.anchor_frame, published);
    ASSERT_LE(e.anchor_frame, by_then);
  }
  EXPECT_GT(valid, 300u);
}

TEST(FrameClock, AnOwnerAndIndexReadAcrossAClaimAreNoObservation) {
  std::int64_t t = 1'000;
  auto now = [&] { return t += 10; };
  ClockPoll poll;
  const ScriptedHeader settled{{{7, 7}}, {{48000}}, {{4096}}};
  ASSERT_TRUE(read_poll(settled, now, poll));
  EXPECT_EQ(poll.owner, 7u);
  EXPECT_EQ(poll.sample_rate, 48000);
  EXPECT_EQ(poll.write_index, 4096u);
  EXPECT_LT(poll.before_ns, poll.after_ns);
  // Another owner claimed between the loads: its index is 0, the token
  // read first is the old one's.
  const ScriptedHeader claimed{{{7, 9}}, {{48000}}, {{0}}};
  EXPECT_FALSE(read_poll(claimed, now, poll));
}

TEST(FrameClock, FrameAtTimeIsTheInverseOfTimeOfFrame) {
  for (const double rate : {44100.0, 48000.0, 96000.0, 384000.0, 768000.0}) {
    for (const double ppm : {-300.0, 0.0, 37.0}) {
      SCOPED_TRACE(testing::Message() << rate << " Hz, " << ppm << " ppm");
      ClockEstimate e;
      e.valid = true;
      e.anchor_frame = 480000;
      e.anchor_ns = 10'000'000'000;
      e.ns_per_frame = 1e9 / (rate * (1 + ppm * 1e-6));
      std::size_t wrong = 0;
      for (std::uint64_t frame = 0; frame < 2'000'000; frame += 7) wrong += frame_at_time(e, time_of_frame(e, frame)) != frame;
      for (std::uint64_t frame : {0ull, 1ull, 479999ull, 480000ull, 480001ull, 1ull << 40}) {
        EXPECT_EQ(frame_at_time(e, time_of_frame(e, frame)), frame) << frame;
      }
      EXPECT_EQ(wrong, 0u);
      // The frame at a time is the last one published by then.
      const std::int64_t t = time_of_frame(e, 480010);
      EXPECT_EQ(frame_at_time(e, t - 1), 480009u);
      EXPECT_EQ(frame_at_time(e, t + 1), 480010u);
    }
  }
}

TEST(FrameClock, TimesAndFramesOutOfRangeAreRefusedAndBeforeTheStreamIsFrameZero) {
  ClockEstimate e;
  e.valid = true;
  e.anchor_frame = 480000;
  e.anchor_ns = 20'000'000'000;
  e.ns_per_frame = 1e9 / 48000.0;
  EXPECT_EQ(time_of_frame(e, 432000), 19'000'000'000) << "a frame before the anchor lies before it";
  std::uint64_t frame = 99;
  ASSERT_TRUE(frame_at_time(e, 0, frame));
  EXPECT_EQ(frame, 0u) << "long before the stream began";
  ASSERT_TRUE(frame_at_time(e, INT64_MIN, frame));
  EXPECT_EQ(frame, 0u);
  std::int64_t ns = 5;
  EXPECT_FALSE(time_of_frame(e, UINT64_MAX, ns)) << "beyond the clock";
  EXPECT_FALSE(time_of_frame(e, 1ull << 62, ns));
  EXPECT_EQ(ns, 5);
  EXPECT_EQ(time_of_frame(e, UINT64_MAX), 0);
  ASSERT_TRUE(frame_at_time(e, INT64_MAX, frame)) << "INT64_MAX ns is 4.4e14 frames on";
  EXPECT_LT(static_cast<double>(frame), 4.5e14);
  e.anchor_frame = UINT64_MAX - 10;
  frame = 99;
  EXPECT_FALSE(frame_at_time(e, INT64_MAX, frame)) << "beyond 64 bits of frames";
  EXPECT_EQ(frame, 99u);
  {
    // The last frame's own time, where a double's rounding of the distance
    // to it overshoots the last frame.
    ClockEstimate last = e;
    last.anchor_frame = 0xEA80'0000'0000'0000;
    last.anchor_ns = INT64_MIN + 6;
    last.ns_per_frame = 1.5;
    ASSERT_TRUE(time_of_frame(last, UINT64_MAX, ns));
    ASSERT_TRUE(frame_at_time(last, ns, frame));
    EXPECT_EQ(frame, UINT64_MAX);
  }
  e.anchor_ns = INT64_MAX - 10;
  EXPECT_FALSE(time_of_frame(e, UINT64_MAX, ns));
  e.anchor_frame = 0;
  e.anchor_ns = INT64_MIN + 10;
  ASSERT_TRUE(time_of_frame(e, 0, ns));
  EXPECT_EQ(ns, INT64_MIN + 10);
  EXPECT_FALSE(time_of_frame(e, 1ull << 60, ns)) << "more than 63 bits of nanoseconds from the anchor";
  EXPECT_FALSE(frame_at_time(e, INT64_MAX, frame));
  e.anchor_ns = 20'000'000'000;
  for (const double step : {0.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity(), 1e-300, 0.5}) {
    SCOPED_TRACE(step);
    e.ns_per_frame = step;
    EXPECT_FALSE(time_of_frame(e, 12345, ns));
    EXPECT_FALSE(frame_at_time(e, 12345, frame));
    EXPECT_EQ(time_of_frame(e, 12345), 0);
    EXPECT_EQ(frame_at_time(e, 12345), 0u);
  }
}

}  // namespace
}  // namespace qz::consumer
