// The audio clock against the system clock, measured on the reader's side.
//
// Frames arrive at the audio device's pace; everything else a consumer does
// (video frames, user input) happens on the system clock, and the two drift:
// a crystal off by 50 ppm moves audio against video by 0.18 s an hour. The
// ring carries no time, so the estimate is made from what a reader already
// sees: each poll gives the write index and the system time of the poll.
//
// An observation is the first poll that sees a new write index. The block
// behind it was published after the previous poll (which still saw the old
// index) and no later than this one, so its time is known to lie in that
// bracket: the observation takes the bracket's middle, and its half-width as
// its error (narrowed to one block before the poll: had the block behind
// it been older, the next one would be out too; the block is the greatest
// common divisor of the advances seen). A weighted least-squares fit of time against frame over a
// sliding window then gives the line; a reader that polls often brackets
// each publish tightly and so weighs more than one that looks now and then.
//
// The estimate starts again (and says so) when the stream it describes is
// followed by another: another owner, another nominal rate, the write index
// going back, or a gap,
// which is a pair of observations whose frames and times disagree with the
// nominal rate by more than kGapTolerance (the tap stopped getting blocks,
// capture was closed, or the host stalled). A release (the token cleared,
// the index kept) ends the stream without a successor: the estimate stays,
// to place the stream's last frames, until another owner claims.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "bridge/audio_region.h"

namespace qz::consumer {

struct ClockEstimate {
  // True once the window spans kMinSpanNs and holds kMinObservations: before
  // that the figures below are zero.
  bool valid = false;
  // How many times an estimate was given up and started again since the
  // clock was made; a consumer that keeps the last value sees a reset as a
  // change.
  std::uint64_t resets = 0;
  std::uint64_t owner = 0;           // the stream's owner token
  std::int64_t nominal_rate = 0;     // the owner's sample rate (Hz)
  std::size_t observations = 0;      // in the window
  double span_seconds = 0;           // from the window's first to last observation
  double rate_hz = 0;                // frames per second of system time
  double ppm = 0;                    // (rate_hz / nominal_rate - 1) * 1e6
  double ppm_uncertainty = 0;        // one standard error of ppm
  // The line, through the newest observation's frame: frame anchor_frame was published at system time anchor_ns, and
  // each further frame adds ns_per_frame.
  std::uint64_t anchor_frame = 0;
  std::int64_t anchor_ns = 0;
  double ns_per_frame = 0;
  // How far, at one standard error, the line's time of the newest observed
  // frame may be off.
  double time_uncertainty_ns = 0;
};

// The system time (in the clock's nanoseconds) at which frame was or will be
// published by the estimate's line. Meaningful for a valid estimate, for
// frames of its window and a little beyond.
std::int64_t time_of_frame(const ClockEstimate& estimate, std::uint64_t frame);

// The frame that the line places at system time ns (the inverse of
// time_of_frame, rounded down; 0 before the stream began).
std::uint64_t frame_at_time(const ClockEstimate& estimate, std::int64_t ns);

class FrameClock {
 public:
  // The window the fit covers: long enough that the poll latency averages
  // out of the slope, short enough to follow a crystal warming up.
  static constexpr std::int64_t kWindowNs = 10'000'000'000;
  // Observations the window can hold: 10 s of 64-frame blocks at 96 kHz.
  static constexpr std::size_t kCapacity = 16384;
  static constexpr std::size_t kMinObservations = 8;
  static constexpr std::int64_t kMinSpanNs = 200'000'000;
  // Frames against time, off the nominal rate by this many seconds between
  // two observations, make a gap: far beyond any crystal's error and any
  // host's block size, well under a pause a user would notice.
  static constexpr double kGapTolerance = 0.050;

  FrameClock();

  // One poll: the owner the reader follows, its nominal rate, the write
  // index seen, and the system time read just before and just after the
  // index, in nanoseconds. A poll preempted between its reads brackets the
  // index only within the whole of that span. Allocates nothing.
  void observe(std::uint64_t owner, std::int64_t sample_rate, std::uint64_t write_index, std::int64_t before_ns,
               std::int64_t after_ns);
  // A poll timed at one instant.
  void observe(std::uint64_t owner, std::int64_t sample_rate, std::uint64_t write_index, std::int64_t now_ns) {
    observe(owner, sample_rate, write_index, now_ns, now_ns);
  }

  // The current estimate (computed from the window: O(window)).
  ClockEstimate estimate() const;

 private:
  struct Observation {
    std::uint64_t frame;
    std::int64_t ns;       // the middle of the bracket
    std::int64_t half_ns;  // its half-width
  };

  void restart(std::uint64_t owner, std::int64_t sample_rate);
  void push(Observation o);
  const Observation& at(std::size_t i) const { return ring_[(head_ + i) % ring_.size()]; }

  std::vector<Observation> ring_;
  std::size_t head_ = 0;   // oldest observation
  std::size_t count_ = 0;  // observations in the window
  std::uint64_t owner_ = 0;
  std::int64_t sample_rate_ = 0;
  std::uint64_t resets_ = 0;
  bool started_ = false;
  std::uint64_t last_index_ = 0;   // the write index of the newest poll
  std::int64_t last_poll_ns_ = 0;  // and the time read before it
  std::uint64_t block_frames_ = 0;  // the greatest common divisor of the advances seen
};

// One poll of the region for clock: its owner, nominal rate and write index
// (owner and index as a pair of one stream), timed on the system's
// high-resolution clock right before and right after they were read.
void observe_region(FrameClock& clock, const audio::AudioRegion& region);

}  // namespace qz::consumer
