// The reader thread's side of qzjack: takes the producer's frames and MIDI
// events as the reader finds them, resamples them to the server's clock and
// hands them to the process callback (hand_over.h).
//
// Timing model. Frame x of the producer's stream was published at system
// time tof(x), the line through the anchors of the reader's audio clock
// estimates. The callback
// reports each cycle's frame time f and JACK's filtered time of its start;
// JACK keeps that time on a clock of its own (on Linux CLOCK_MONOTONIC_RAW,
// which NTP does not slew), mapped here to the system clock by a line of
// pairs of readings of both, and a line through those cycle starts gives
// T(f), the system time at which the server's frame time reads f. Output
// frame k of a generation plays at T of the cycle that played it plus its
// offset there; the latency is the difference for the next output frame K,
// whose input position x(K) the resampler says:
//
//   latency = T(f_c) + (K - k_c) / server_rate - tof(x(K))
//
// where k_c is the first frame that the last whole cycle played and f_c the
// frame time at its start. Both clocks enter only through fitted lines, so
// the figure barely jitters, and it holds between two cycles as well as at
// them.
//
// A stream starts muted (aligning): the first latency measure tells how
// many input frames to skip, or how many frames of silence to insert, to
// land on the target at once; once the resampler's filter holds only frames
// placed so, the output fades in and the loop (latency_loop.h) keeps the
// latency there by the ratio alone (locked). A latency that leaves the
// target by more than kRelockSeconds (the output ran dry, the producer
// stalled) starts the stream again, muted, rather than bend the pitch.
#pragma once

#include <algorithm>
#include <array>
#include <bitset>
#include <cstdint>
#include <span>
#include <vector>

#include "jack/adaptive_resampler.h"
#include "jack/hand_over.h"
#include "jack/latency_loop.h"
#include "jack/line_fit.h"

namespace qz::jack {

struct BridgeSettings {
  double server_rate = 48000;   // nominal, Hz
  std::uint32_t period = 256;   // frames
  double target_latency_s = 0;  // 0: kDefaultPeriods periods plus the producer's block
};

// The reader's audio clock estimate: frame anchor_frame at anchor_ns, then
// ns_per_frame per frame (system clock ns).
struct ProducerLine {
  std::uint64_t anchor_frame = 0;
  std::int64_t anchor_ns = 0;
  double ns_per_frame = 0;
  double span_seconds = 0;  // how long the observations behind it span
  std::uint64_t resets = 0;  // how often the estimate was given up and started again
};

enum class BridgeState { idle, waiting_for_clock, aligning, locked };

struct BridgeStatus {
  BridgeState state = BridgeState::idle;
  double latency_s = 0;         // the last measure
  double target_latency_s = 0;
  double ratio_ppm = 0;         // the resampler's ratio against the nominal one
  double correction_ppm = 0;    // the loop's share of it
  double server_ppm = 0;        // the server's frame rate against the system clock (its cycle times, last 30 s)
  double producer_ppm = 0;      // the producer's, by the clock estimate
  std::size_t fill = 0;         // output frames queued for the callback
  std::uint64_t streams = 0;    // streams started (first start, owner changes, rate changes, laps)
  std::uint64_t relocks = 0;    // streams started again for a latency off its target
  double first_lock_s = -1;     // from the first stream's start to locked; -1 before it locked
  double last_lock_s = -1;      // from the last start to locked; -1 before the first lock
};

class Bridge {
 public:
  static constexpr double kDefaultPeriods = 3;
  static constexpr double kRelockSeconds = 0.004;
  static constexpr double kLargestErrorSeconds = 0.0001;
  // JACK's clock against the system's: NTP may slew the system clock, and
  // the line follows it over this long.
  static constexpr std::int64_t kClockWindowNs = 10'000'000'000;
  // Both clocks' lines rest on this long. Where a line places the newest
  // frame or cycle wanders by some microseconds as its window slides (a
  // busy machine wakes the producer, the reader and the server's driver a
  // little later for seconds at a time), and the loop keeps the latency
  // where the measure says, so that wander goes into the latency: over
  // 10 s it was about a frame peak to peak, over 30 s a third to a half of
  // one. A crystal's drift is far slower. The producer's line is the line
  // through the anchors of the reader's estimates (each a fit over its own
  // last 10 s of polls).
  static constexpr std::int64_t kLineWindowNs = 30'000'000'000;
  static constexpr double kFadeSeconds = 0.010;
  static constexpr double kMaxRatioSlewPerSecond = 200e-6;
  // A stream is aligned once both clocks' lines rest on this much: a line
  // of a fifth of a second still places the newest frame some hundred
  // microseconds off, which the loop would then take seconds to work off;
  // one of a second places it to some tens.
  static constexpr double kAlignAfterSeconds = 1.0;
  // Aligning moves the input once, then once more only if still this far off.
  static constexpr double kRealignSeconds = 0.0005;

  Bridge(HandOver& hand_over, BridgeSettings settings);

  // A new stream at the producer's nominal rate, whose frames come from
  // add_frames next (frame numbers of its own). Nothing of the last stream
  // plays after this. False when no resampler takes the rate.
  bool start_stream(std::int64_t producer_rate, std::int64_t now_ns);
  // The stream is gone: silence until the next start.
  void stop_stream();

  // Frames first .. first + frames.size() of the current stream, in order.
  void add_frames(std::uint64_t first, std::span<const audio::AudioFrame> frames);
  // Frames the producer published between two polls: the smallest such
  // count is its block (a late poll sees several).
  void note_block(std::uint64_t frames) {
    block_frames_ = block_frames_ == 0 ? frames : std::min(block_frames_, frames);
  }
  // A MIDI event that arrived at frame `position` of the current stream.
  void add_midi(int port, std::uint8_t status, std::uint8_t data1, std::uint8_t data2, std::uint64_t position);
  // A valid clock estimate of the current stream.
  void set_line(const ProducerLine& line);
  // JACK's clock read at system time system_ns (a few times a second).
  // Without any, the two clocks are taken as one.
  void note_clock_pair(std::int64_t jack_ns, std::int64_t system_ns);

  // Takes in what the callback reported, runs the loop, and resamples what
  // has come in into the hand-over.
  void turn(std::int64_t now_ns);

  BridgeStatus status() const;

 private:
  void take_cycles();
  void begin_alignment(std::int64_t now_ns);
  void measure(const CycleRecord& record, std::int64_t now_ns);
  void resample(std::int64_t now_ns);
  void push_output(audio::AudioFrame* frames, std::size_t count);
  // Moves the next output's input position by `frames` (fractional).
  void move_input(double frames);
  // Feeds silence in place of `frames` input frames (all of them, while the
  // hand-over has room).
  void insert_silence(std::size_t frames);
  double server_rate() const;
  std::int64_t system_time_of(std::int64_t jack_ns) const;
  double producer_rate() const { return 1e9 / line_.ns_per_frame; }
  double input_position() const { return static_cast<double>(input_base_) + resampler_.next_output_position(); }
  double target_latency() const;
  // Starts a new generation; the notes the last one left sounding are
  // ended at once (their note-offs, if any come, belong to a stream that no
  // longer plays).
  void new_generation();
  bool acknowledged() const;

  HandOver& hand_over_;
  BridgeSettings settings_;
  AdaptiveResampler resampler_;
  LatencyLoop loop_;
  BridgeState state_ = BridgeState::idle;
  std::int64_t producer_rate_ = 0;
  std::uint64_t generation_ = 1;
  std::uint64_t block_frames_ = 0;

  // Input not yet fed: stream frames fifo_first_ .. on.
  std::vector<audio::AudioFrame> fifo_;
  std::size_t fifo_head_ = 0;
  std::uint64_t fifo_first_ = 0;
  bool have_frames_ = false;
  // Stream frame of the resampler's input frame 0 (skips and inserted
  // silence move it).
  std::int64_t input_base_ = 0;
  std::uint64_t output_frames_ = 0;  // pushed in this generation
  std::size_t settled_at_fed_ = 0;
  bool moved_ = false;  // aligning has moved the input  // the filter holds only placed frames once fed past this

  double stream_target_s_ = 0;  // the target latency while aligning and locked

  ProducerLine line_;  // the estimate's, its anchor and slope from producer_clock_ once that is valid
  bool have_line_ = false;
  LineFit producer_clock_{kLineWindowNs};
  std::uint64_t producer_resets_ = 0;
  double ratio_ = 0;  // the ratio the resampler runs at (output per input frame)
  std::int64_t ratio_at_ns_ = 0;
  double gain_ = 0;
  double gain_target_ = 0;

  // The server's clock: the line of its cycle starts against its frame
  // time; and JACK's clock against the system's.
  LineFit server_clock_{kLineWindowNs};
  LineFit jack_clock_{kClockWindowNs};
  std::int64_t jack_to_system_ns_ = 0;  // the newest pair's difference
  bool have_cycle_ = false;
  CycleRecord last_cycle_{};
  std::uint64_t last_measured_frames_ = 0;  // the server frame time of the last measure
  int off_target_ = 0;  // measures in a row beyond kRelockSeconds

  // Notes on, per port and channel, among the events handed over.
  std::array<std::array<std::bitset<128>, 16>, kMidiPorts> sounding_{};

  std::int64_t started_ns_ = 0;
  BridgeStatus status_;
  std::vector<audio::AudioFrame> scratch_;
};

}  // namespace qz::jack
