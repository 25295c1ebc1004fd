// qzjack's bridge and player without a server: a producer of known clock
// publishing blocks, the reader's turns and the server's cycles, all on one
// virtual time line, so that every figure is known exactly and the run is
// the same each time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

#include "jack/bridge.h"
#include "jack/player.h"

namespace qz::jack {
namespace {

constexpr double kToneHz = 997;
constexpr std::uint32_t kPeriod = 256;
constexpr double kServerNominal = 48000;
constexpr std::uint64_t kBlock = 64;
constexpr std::int64_t kTurnNs = 500'000;
constexpr double kJackClockRate = 1 + 40e-6;

struct Played {
  std::uint64_t frame;  // server frame
  std::uint8_t status;
};

// One producer stream after another into one server, on virtual time.
class Simulation {
 public:
  // estimate_ppm: how far the clock estimate handed to the bridge is off the
  // producer's true rate (the loop must take it up).
  explicit Simulation(double server_ppm, double estimate_ppm = 0)
      : server_rate_(kServerNominal * (1 + server_ppm * 1e-6)), estimate_error_(1 + estimate_ppm * 1e-6) {
    hand_over_ = std::make_unique<HandOver>();
    BridgeSettings settings;
    settings.server_rate = kServerNominal;
    settings.period = kPeriod;
    bridge_ = std::make_unique<Bridge>(*hand_over_, settings);
    player_ = std::make_unique<Player>(*hand_over_);
  }

  // A new stream from now: nominal rate, deviation, tone amplitude.
  void start_stream(double nominal, double ppm, double amplitude) {
    nominal_ = nominal;
    producer_rate_ = nominal * (1 + ppm * 1e-6);
    amplitude_ = amplitude;
    stream_start_ns_ = now_;
    published_ = fed_ = 0;
    next_note_ = 0;
    streaming_ = true;
    stream_output_start_ = left_.size();
    ASSERT_TRUE(bridge_->start_stream(static_cast<std::int64_t>(nominal), now_));
  }
  void stop_stream() {
    streaming_ = false;
    bridge_->stop_stream();
  }

  // The time at which the producer's write index reaches `frames`.
  std::int64_t publish_ns(std::uint64_t frames) const {
    return stream_start_ns_ + static_cast<std::int64_t>(std::llround(static_cast<double>(frames) * 1e9 / producer_rate_));
  }
  // The time at which server frame n starts to play.
  double play_ns(std::uint64_t n) const { return static_cast<double>(n) * 1e9 / server_rate_; }

  void run(double seconds) {
    const std::int64_t end = now_ + static_cast<std::int64_t>(seconds * 1e9);
    while (now_ < end) {
      const auto next_cycle = static_cast<std::int64_t>(play_ns(cycles_ * kPeriod));
      const std::int64_t next_turn = next_turn_;
      now_ = std::min(next_cycle, next_turn);
      if (now_ == next_cycle) cycle();
      if (now_ == next_turn) {
        turn();
        // A reader thread's polls never keep a perfect beat; their jitter is
        // what lets a clock estimate place a publish within the bracket.
        next_turn_ += kTurnNs / 2 + static_cast<std::int64_t>(random_() % kTurnNs);
      }
    }
  }

  // Where the estimate places the newest frame wanders around the truth by
  // up to ns, over a period of period_s.
  void set_estimate_wander(double ns, double period_s) {
    wander_ns_ = ns;
    wander_period_s_ = period_s;
  }
  // The block the reader's polls see from now on.
  void set_noted_block(std::uint64_t frames) { noted_block_ = frames; }

  const std::vector<float>& left() const { return left_; }
  const std::vector<Played>& midi() const { return midi_; }
  std::size_t stream_output_start() const { return stream_output_start_; }
  Bridge& bridge() { return *bridge_; }
  HandOver& hand_over() { return *hand_over_; }
  double server_rate() const { return server_rate_; }
  double producer_rate() const { return producer_rate_; }

 private:
  void turn() {
    if (streaming_) {
      while (publish_ns(published_ + kBlock) <= now_) published_ += kBlock;
      // A note posted as each producer second starts, before its block.
      while (next_note_ * static_cast<std::uint64_t>(nominal_) <= published_) {
        bridge_->add_midi(1, 0x90, 60, 100, next_note_ * static_cast<std::uint64_t>(nominal_));
        ++next_note_;
      }
      std::vector<audio::AudioFrame> frames;
      for (; fed_ < published_; ++fed_) {
        const auto v = static_cast<float>(amplitude_ * std::sin(2 * std::numbers::pi * kToneHz *
                                                                static_cast<double>(fed_) / nominal_));
        frames.push_back({v, v});
      }
      if (!frames.empty()) {
        bridge_->note_block(noted_block_);
        bridge_->add_frames(fed_ - frames.size(), frames);
      }
      // The reader's clock estimate, as often as qzjack's reader takes one:
      // exact here but for the wander set.
      if (published_ > 0 && now_ >= next_line_) {
        next_line_ = now_ + 20'000'000;
        const double wander = wander_ns_ * std::sin(2 * std::numbers::pi * static_cast<double>(now_) * 1e-9 / wander_period_s_);
        bridge_->set_line({published_, publish_ns(published_) + static_cast<std::int64_t>(std::llround(wander)),
                          1e9 / (producer_rate_ * estimate_error_), static_cast<double>(now_ - stream_start_ns_) * 1e-9});
      }
    }
    if (now_ >= next_pair_) {
      bridge_->note_clock_pair(1'000'000'000 + static_cast<std::int64_t>(std::llround(static_cast<double>(now_) * kJackClockRate)), now_);
      next_pair_ = now_ + 50'000'000;
    }
    bridge_->turn(now_);
  }

  void cycle() {
    std::vector<float> l(kPeriod), r(kPeriod);
    const std::uint64_t base = cycles_ * kPeriod;
    // JACK's clock: a second ahead of the system's, and 40 ppm fast.
    const auto jack_ns = 1'000'000'000 + static_cast<std::int64_t>(std::llround(static_cast<double>(now_) * kJackClockRate));
    player_->cycle(kPeriod, base, jack_ns, l.data(), r.data(),
                   [&](int, std::uint32_t offset, const std::uint8_t* bytes, std::uint8_t) {
                     midi_.push_back({base + offset, bytes[0]});
                   });
    left_.insert(left_.end(), l.begin(), l.end());
    ++cycles_;
  }

  double server_rate_;
  double estimate_error_;
  std::unique_ptr<HandOver> hand_over_;
  std::unique_ptr<Bridge> bridge_;
  std::unique_ptr<Player> player_;
  std::int64_t now_ = 0;
  std::int64_t next_turn_ = 0;
  std::mt19937_64 random_{1};
  std::int64_t next_pair_ = 0;
  std::uint64_t cycles_ = 0;
  bool streaming_ = false;
  double nominal_ = 0;
  double producer_rate_ = 0;
  double amplitude_ = 0;
  std::int64_t stream_start_ns_ = 0;
  std::uint64_t published_ = 0;
  std::uint64_t fed_ = 0;
  std::uint64_t next_note_ = 0;
  std::uint64_t noted_block_ = kBlock;
  std::int64_t next_line_ = 0;
  double wander_ns_ = 0;
  double wander_period_s_ = 1;
  std::size_t stream_output_start_ = 0;
  std::vector<float> left_;
  std::vector<Played> midi_;
};

struct ToneFit {
  double frequency;
  double max_phase_step;  // rad, between 10 ms blocks, beyond the fitted line
  double min_level;
  double max_level;
  double wander_s;  // the phase's peak to peak around the line, in seconds of the tone: the latency's wander
};

// The tone's frequency, phase steps and level over samples[from, to), from
// its phase in 10 ms blocks.
ToneFit fit_tone(const std::vector<float>& samples, std::size_t from, std::size_t to, double rate) {
  const auto size = static_cast<std::size_t>(rate / 100);
  std::vector<double> t, phase;
  ToneFit fit{0, 0, 1e9, 0, 0};
  double unwrap = 0, last = 0;
  for (std::size_t b = from; b + size <= to; b += size) {
    double re = 0, im = 0;
    for (std::size_t i = b; i < b + size; ++i) {
      const double w = 2 * std::numbers::pi * kToneHz * static_cast<double>(i) / rate;
      re += samples[i] * std::cos(w);
      im -= samples[i] * std::sin(w);
    }
    const double level = 2 * std::hypot(re, im) / static_cast<double>(size);
    fit.min_level = std::min(fit.min_level, level);
    fit.max_level = std::max(fit.max_level, level);
    double p = std::atan2(im, re);
    if (!phase.empty()) {
      while (p + unwrap - last > std::numbers::pi) unwrap -= 2 * std::numbers::pi;
      while (p + unwrap - last < -std::numbers::pi) unwrap += 2 * std::numbers::pi;
    }
    last = p + unwrap;
    phase.push_back(last);
    t.push_back(static_cast<double>(b) / rate);
  }
  const auto n = static_cast<double>(t.size());
  double st = 0, sp = 0, stt = 0, stp = 0;
  for (std::size_t i = 0; i < t.size(); ++i) {
    st += t[i];
    sp += phase[i];
    stt += t[i] * t[i];
    stp += t[i] * phase[i];
  }
  const double slope = (n * stp - st * sp) / (n * stt - st * st);
  const double intercept = (sp - slope * st) / n;
  double lowest = 0, highest = 0;
  for (std::size_t i = 1; i < t.size(); ++i) {
    const double r0 = phase[i - 1] - (intercept + slope * t[i - 1]);
    const double r1 = phase[i] - (intercept + slope * t[i]);
    fit.max_phase_step = std::max(fit.max_phase_step, std::abs(r1 - r0));
    lowest = std::min(lowest, r1);
    highest = std::max(highest, r1);
  }
  fit.wander_s = (highest - lowest) / (2 * std::numbers::pi * kToneHz);
  fit.frequency = kToneHz + slope / (2 * std::numbers::pi);
  return fit;
}

struct ClockCase {
  const char* name;
  double producer_nominal;
  double producer_ppm;
  double server_ppm;
  double estimate_ppm = 0;
};

class BridgeClocks : public testing::TestWithParam<ClockCase> {};

// Locked, the latency sits on its target, the tone's pitch is the two real
// clocks' ratio, nothing steps, nothing runs short, and each note plays at
// the server frame where its audio frame plays.
TEST_P(BridgeClocks, LocksOnTheTargetAndKeepsThePitchOfTheProducersClock) {
  const ClockCase c = GetParam();
  Simulation sim(c.server_ppm, c.estimate_ppm);
  sim.start_stream(c.producer_nominal, c.producer_ppm, 0.5);
  sim.run(c.estimate_ppm == 0 ? 12 : 30);
  const BridgeStatus s = sim.bridge().status();
  ASSERT_EQ(s.state, BridgeState::locked);
  EXPECT_LT(s.last_lock_s, 1.5);
  // The two clocks are measured from the reader's polls, as in qzjack: a
  // few microseconds of error are the figure of such estimates.
  EXPECT_NEAR(s.latency_s, s.target_latency_s, 10e-6);
  EXPECT_EQ(sim.hand_over().underruns.load(), 0u);
  EXPECT_EQ(s.relocks, 0u);

  const std::vector<float>& out = sim.left();
  const ToneFit fit = fit_tone(out, out.size() - static_cast<std::size_t>(8 * kServerNominal), out.size(), kServerNominal);
  const double expected = kToneHz * (1 + c.producer_ppm * 1e-6) / (1 + c.server_ppm * 1e-6);
  EXPECT_NEAR((fit.frequency / expected - 1) * 1e6, 0, 1.0);
  EXPECT_LT(fit.max_phase_step, 0.01);  // a frame slipped moves it by 0.13 rad at 48 kHz
  EXPECT_NEAR(fit.min_level, 0.5, 0.005);
  EXPECT_NEAR(fit.max_level, 0.5, 0.005);

  // Where the audio lands: the tone's phase at an output frame near the end
  // says which producer frame plays there (to a tone period, resolved by the
  // bridge's own figure), and so the true latency. Note k was posted at
  // producer frame k * nominal, published when the write index reached it;
  // it must play that true latency later, as its audio frame does.
  const std::size_t at = out.size() - kPeriod * 4;
  const double omega = 2 * std::numbers::pi * fit.frequency / kServerNominal;
  double re = 0, im = 0;
  for (std::size_t i = at - 240; i < at + 240; ++i) {
    const double w = omega * (static_cast<double>(i) - static_cast<double>(at));
    re += out[i] * std::cos(w);
    im -= out[i] * std::sin(w);
  }
  const double theta = std::atan2(im, re) + std::numbers::pi / 2;  // the sine's phase at `at`
  const double at_s = static_cast<double>(at) / sim.server_rate();
  const double guess = (at_s - s.latency_s) * sim.producer_rate();
  const double tone_period = c.producer_nominal / kToneHz;
  const double cycles = std::round(guess / tone_period - theta / (2 * std::numbers::pi));
  const double frame = (cycles + theta / (2 * std::numbers::pi)) * tone_period;
  const double latency = at_s - frame / sim.producer_rate();
  EXPECT_NEAR(latency, s.latency_s, 100e-6);  // the bridge's own measure is near the truth

  ASSERT_GE(sim.midi().size(), 8u);
  for (const Played& p : sim.midi()) {
    EXPECT_EQ(p.status, 0x90);
    const double note = std::round((static_cast<double>(p.frame) / sim.server_rate() - latency) *
                                   sim.producer_rate() / c.producer_nominal);
    const double published_s = note * c.producer_nominal / sim.producer_rate();
    const double expected_frame = (published_s + latency) * sim.server_rate();
    if (published_s > 1) {
      EXPECT_NEAR(static_cast<double>(p.frame), expected_frame, 2.0) << "note " << note;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BridgeClocks,
    testing::Values(ClockCase{"producer_300_ppm_fast", 48000, 300, 0}, ClockCase{"producer_250_ppm_slow", 48000, -250, 0},
                    ClockCase{"both_off_the_server_fast", 48000, -250, 40},
                    ClockCase{"producer_44100_into_48000", 44100, 0, 0}, ClockCase{"producer_8000", 8000, 120, 0},
                    ClockCase{"producer_192000", 192000, -80, 0},
                    ClockCase{"an_estimate_20_ppm_off_is_taken_up_by_the_loop", 48000, 300, 0, 20},
                    ClockCase{"an_estimate_15_ppm_off_the_other_way", 44100, -250, 10, -15}),
    [](const testing::TestParamInfo<ClockCase>& param) { return std::string(param.param.name); });

// A new stream (an owner change) drops what is queued of the old one: the
// outputs play exact silence, never a stale frame, until the new stream is
// aligned, then fade it in; a stream that ends leaves silence too.
TEST(Bridge, ANewStreamPlaysNoFrameOfTheOldOneAndAStoppedStreamIsSilentAndEndsItsNotes) {
  Simulation sim(0);
  sim.start_stream(48000, 300, 0.5);
  sim.run(3);
  sim.start_stream(44100, -100, 0.25);  // the old one had half again the level
  sim.run(3);
  const BridgeStatus s = sim.bridge().status();
  EXPECT_EQ(s.state, BridgeState::locked);
  EXPECT_EQ(s.streams, 2u);
  EXPECT_LT(s.last_lock_s, 1.5);
  const std::vector<float>& out = sim.left();
  const std::size_t switched = sim.stream_output_start();
  std::size_t first_sound = out.size();
  for (std::size_t i = switched; i < out.size(); ++i) {
    ASSERT_LE(std::abs(out[i]), 0.2501f) << "frame " << i - switched << " after the switch";
    if (first_sound == out.size() && out[i] != 0) first_sound = i;
  }
  ASSERT_LT(first_sound, out.size());
  // Before the new stream sounds, exact zeros from one period in at most.
  for (std::size_t i = switched + kPeriod; i < first_sound; ++i) ASSERT_EQ(out[i], 0.0f);
  EXPECT_EQ(sim.hand_over().underruns.load(), 0u);

  // The notes the second stream played are still on (the simulation plays
  // note-ons only): its end sends their note-off in the next cycle.
  ASSERT_FALSE(sim.midi().empty());
  EXPECT_EQ(sim.midi().back().status, 0x90);
  sim.stop_stream();
  const std::size_t stopped = out.size();
  sim.run(1);
  for (std::size_t i = stopped + kPeriod; i < out.size(); ++i) ASSERT_EQ(out[i], 0.0f) << i - stopped;
  ASSERT_EQ(sim.midi().back().status, 0x80);
  EXPECT_LE(sim.midi().back().frame, stopped + 2 * kPeriod);
  EXPECT_EQ(std::count_if(sim.midi().begin(), sim.midi().end(), [](const Played& p) { return p.status == 0x80; }), 2)
      << "one at the owner change, one at the end";
}

// A producer that publishes a server period of blocks at once (Pd under
// JACK) shows its polls a burst's worth of frames, until one poll, late in
// the stream, lands inside a burst and sees a single block: the stream
// plays on at the target it was aligned on, with no relock and no step.
TEST(Bridge, ASmallerBlockSeenAfterTheLockMovesNeitherTheTargetNorThePlay) {
  Simulation sim(0);
  sim.set_noted_block(kPeriod);
  sim.start_stream(48000, 300, 0.5);
  sim.run(3);
  const BridgeStatus locked = sim.bridge().status();
  ASSERT_EQ(locked.state, BridgeState::locked);
  const std::size_t from = sim.left().size();
  sim.set_noted_block(kBlock);
  sim.run(4);
  const BridgeStatus s = sim.bridge().status();
  EXPECT_EQ(s.relocks, 0u);
  EXPECT_EQ(s.streams, 1u);
  EXPECT_EQ(s.target_latency_s, locked.target_latency_s);
  EXPECT_NEAR(s.latency_s, s.target_latency_s, 10e-6);
  const ToneFit fit = fit_tone(sim.left(), from, sim.left().size(), kServerNominal);
  EXPECT_LT(fit.max_phase_step, 0.01);
  EXPECT_NEAR(fit.min_level, 0.5, 0.005);
}

// Where the clock estimate places the newest frame wanders on a busy
// machine (late wake-ups of the producer and the reader, for seconds at a
// time, as its window slides): the latency, which the loop keeps where the
// measure says, must not wander with it.
TEST(Bridge, TheEstimatesWanderBarelyMovesTheLatency) {
  Simulation sim(0);
  sim.set_estimate_wander(10'000, 4.0);
  sim.start_stream(48000, 300, 0.5);
  sim.run(24);
  const BridgeStatus s = sim.bridge().status();
  ASSERT_EQ(s.state, BridgeState::locked);
  EXPECT_EQ(s.relocks, 0u);
  const std::vector<float>& out = sim.left();
  const ToneFit fit = fit_tone(out, out.size() - static_cast<std::size_t>(12 * kServerNominal), out.size(), kServerNominal);
  // 20 us peak to peak in the estimate; a frame is 20.8 us.
  EXPECT_LT(fit.wander_s, 5e-6);
}

// The callback on its own: a generation change drops the queue, a stream
// starts only with a whole period queued, and a short one is counted.
TEST(Player, StartsOnAWholePeriodDropsOldGenerationsAndCountsShortCycles) {
  auto hand_over = std::make_unique<HandOver>();
  Player player(*hand_over);
  std::vector<float> l(4), r(4);
  auto no_midi = [](int, std::uint32_t, const std::uint8_t*, std::uint8_t) { FAIL() << "no MIDI queued"; };
  std::uint64_t server_frames = 0;
  auto cycle = [&] {
    player.cycle(4, server_frames, 0, l.data(), r.data(), no_midi);
    server_frames += 4;
  };
  const audio::AudioFrame frames[] = {{1, -1}, {2, -2}, {3, -3}, {4, -4}, {5, -5}, {6, -6}};
  cycle();  // takes the first generation
  EXPECT_EQ(hand_over->acknowledged.load(), hand_over->generation.load());
  hand_over->audio.push(frames, 3);
  cycle();  // three frames are not a period
  EXPECT_EQ(l, (std::vector<float>{0, 0, 0, 0}));
  hand_over->audio.push(frames + 3, 3);
  cycle();
  EXPECT_EQ(l, (std::vector<float>{1, 2, 3, 4}));
  EXPECT_EQ(r, (std::vector<float>{-1, -2, -3, -4}));
  cycle();  // two left: played, then silence, and counted
  EXPECT_EQ(l, (std::vector<float>{5, 6, 0, 0}));
  EXPECT_EQ(hand_over->underruns.load(), 1u);

  hand_over->audio.push(frames, 6);
  hand_over->generation.fetch_add(1);
  cycle();
  EXPECT_EQ(l, (std::vector<float>{0, 0, 0, 0}));
  EXPECT_EQ(hand_over->audio.readable(), 0u);
  EXPECT_EQ(hand_over->acknowledged.load(), hand_over->generation.load());
}

}  // namespace
}  // namespace qz::jack
