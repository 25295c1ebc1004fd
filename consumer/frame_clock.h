// The audio clock against the system clock, measured on the reader's side.
//
// Frames arrive at the audio device's pace; everything else a consumer does
// (video frames, user input) happens on the system clock, and the two drift:
// a crystal off by 50 ppm moves audio against video by 0.18 s an hour. The
// ring carries no time, so the estimate is made from polls of the write
// index, each timed on the system clock just before and just after it.
//
// An observation is the first poll that sees a new write index. The block
// behind it was published after the previous poll (which still saw the old
// index) and no later than this one: a bracket. Had the block been more
// than one block period older, the next one would be out too, so the
// bracket is narrowed to one block before the poll, where the block is the
// greatest common divisor of the advances seen, once one advance of it came
// within less than its own duration. A poll schedule locked to the blocks
// (a 20 ms grid sees 15 blocks of 64 frames at 48 kHz each time) never
// shows that, and the divisor may then be many blocks: the bracket stays
// the whole poll interval, with the publish at the same unknown place in
// each one, and the uncertainty says so.
//
// The line is a robust weighted least-squares fit of time against frame
// over a sliding window (each observation weighed by its bracket's width
// and the writer's jitter; one far off the line left out). Its uncertainty
// has five parts, each one measured on the window:
//  - the residuals' own scale, the statistical error of independent polls;
//  - times a factor for residuals correlated from poll to poll (the
//    variance of batch means against what independent residuals give);
//  - a systematic part for brackets whose publish sits at the same place
//    in each (a grid locked to the blocks): every bracket holds its publish,
//    so in each quarter of the window the brackets leave the line a room;
//    spread over their brackets, the publishes close it, sitting still they
//    leave it as wide as a bracket. The rooms' widths are how far the line
//    may be off in a way no residual shows, which the estimate states (and,
//    by a line through the rooms' middles, corrects);
//  - a share of the writer's measured jitter: a block published late is
//    often overtaken by the next before a poll sees it;
//  - and where it was overtaken within one bracket (the advance came in
//    less than a block's time: the writer caught up), how far the line
//    through every block the brackets hold lies from the line through the
//    newest, in slope and at the newest frame.
// An estimate whose deviation would be uncertain beyond kMaxPpmUncertainty
// is not valid: it states no small uncertainty it does not have.
//
// The estimate starts again (and says so) when the stream it describes is
// followed by another: another owner, another nominal rate, the write index
// going back, an advance no device makes (more frames than the time allows,
// beyond a ring), or a gap, which is a pair of observations whose frames
// and times disagree with the nominal rate by more than kGapTolerance (the
// tap stopped getting blocks, capture was closed, the host stalled, or a
// burst came). A release (the token cleared, the index kept) ends the
// stream without a successor: the estimate stays, to place the stream's
// last frames, until another owner claims.
//
// A poll that came off its poller's schedule is no bracket of the publish
// it saw. A poller that wants the CPU the writer holds (a busy machine) wakes
// only once the writer has published and let go: its poll comes just after
// the publish, at the end of its bracket, every time, and the bracket's
// middle places the block early. Such polls cluster where the load does, and
// tilt the line by more than the residuals show. A poller that sleeps between
// polls knows when it asked to wake (ClockPoll::asked_ns); a poll later than
// that by more than the poller's usual wake-up latency (WakeLatency) still
// tells where the index stood at its time, which bounds the next bracket, but
// weighs nothing in the fit. So does a poll made when its caller chose (an
// estimate asked for just after a read that a publish woke). Too few
// brackets left: not valid.
//
// ClockSampler keeps a clock from polls of its own, on a jittered schedule
// no block grid can lock to: the reader library uses it, so that the
// estimate does not depend on how its caller polls.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "bridge/audio_region.h"

namespace qz::consumer {

struct ClockEstimate {
  // True once the window spans kMinSpanNs, holds kMinObservations polls on
  // schedule (publish brackets) and knows
  // the deviation within kMaxPpmUncertainty: before that the figures below
  // are zero.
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
  double ppm_uncertainty = 0;        // one standard deviation of ppm
  // The device's line, through the newest observation's frame: the line
  // places frame anchor_frame at system time anchor_ns, and each further
  // frame adds ns_per_frame. It is the fit of many publishes, not the moment
  // one block came: each block is published off it by the writer's own
  // wake-up jitter.
  std::uint64_t anchor_frame = 0;
  std::int64_t anchor_ns = 0;
  double ns_per_frame = 0;
  // One standard deviation of anchor_ns, in nanoseconds.
  double time_uncertainty_ns = 0;
};

// The system time (in the clock's nanoseconds) at which the estimate's line
// places frame: false, with ns untouched, where the line has no slope to
// place frames by (an ns_per_frame under 1, a rate above 1 GHz, or not a
// finite number) or the time is out of the clock's range. Meaningful for frames of the window and a little beyond.
bool time_of_frame(const ClockEstimate& estimate, std::uint64_t frame, std::int64_t& ns);
// The same, 0 where there is none.
std::int64_t time_of_frame(const ClockEstimate& estimate, std::uint64_t frame);

// The frame that the line places at system time ns: the last frame whose
// time_of_frame is at or before ns, so that frame_at_time(time_of_frame(f))
// is f wherever the line puts frames on nanoseconds of their own; 0 before the
// stream's frame 0. False, with frame untouched, where the line has no
// slope or the frame would lie beyond 64 bits.
bool frame_at_time(const ClockEstimate& estimate, std::int64_t ns, std::uint64_t& frame);
// The same, 0 where there is none.
std::uint64_t frame_at_time(const ClockEstimate& estimate, std::int64_t ns);

// One poll of the region: what the clock needs of it, and the system time
// read before and after.
struct ClockPoll {
  std::uint64_t owner = 0;
  std::int64_t sample_rate = 0;
  std::uint64_t write_index = 0;
  std::int64_t before_ns = 0;
  std::int64_t after_ns = 0;
  // When the poller asked to wake for this poll (a loop that sleeps between
  // its polls), on the same clock; 0 where it keeps no schedule.
  std::int64_t asked_ns = 0;
};

// A poller's wake-ups against when it asked for them: the usual latency is
// the median of the recent ones, and one later than that by more than
// kMarginNs (or three times the spread below the median, for a coarse timer
// whose wake-ups scatter over its tick) came off schedule. The median stands
// while fewer than half the wake-ups are held up. Allocates nothing.
class WakeLatency {
 public:
  static constexpr std::int64_t kMarginNs = 100'000;
  // Records a wake-up that was asked for at asked_ns and came at woke_ns:
  // true when it came off schedule.
  bool off_schedule(std::int64_t asked_ns, std::int64_t woke_ns);

 private:
  static constexpr std::size_t kRecent = 128;
  std::array<std::int64_t, kRecent> recent_{};
  std::size_t seen_ = 0;
  std::int64_t limit_ = 0;  // a wake-up later than this after its asked time is off schedule
  bool judged_ = false;     // limit_ holds: enough wake-ups seen
};

class FrameClock {
 public:
  // The window the fit covers: long enough that the poll latency averages
  // out of the slope, short enough to follow a crystal warming up.
  static constexpr std::int64_t kWindowNs = 10'000'000'000;
  // Observations the window can hold: 10 s of 64-frame blocks at 96 kHz.
  static constexpr std::size_t kCapacity = 16384;
  static constexpr std::size_t kMinObservations = 8;
  static constexpr std::int64_t kMinSpanNs = 200'000'000;
  // Beyond this the deviation is not known well enough to place frames by.
  static constexpr double kMaxPpmUncertainty = 500.0;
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
               std::int64_t after_ns) {
    observe_index(owner, sample_rate, write_index, before_ns, after_ns, true);
  }
  // A poll with its schedule: one that came off it (see WakeLatency), or
  // that its caller prompted, places the index but brackets no publish.
  void observe(const ClockPoll& p, bool prompted = false);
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
    bool bracket;          // a poll on schedule: the publish anywhere in it
    // The blocks whose publishes the bracket holds: all those of the
    // advance where the bracket is shorter than one block (a writer that
    // was late and caught up published them together), else the newest;
    // and the frames from the oldest of them to the newest.
    std::uint32_t blocks;
    std::uint32_t older_frames;
  };

  void observe_index(std::uint64_t owner, std::int64_t sample_rate, std::uint64_t write_index, std::int64_t before_ns,
                     std::int64_t after_ns, bool bracket);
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
  bool block_known_ = false;        // and it is the block: one came within less than its duration
  WakeLatency wake_;                // of the polls with a schedule
};

// Reads one poll from a region's header: owner, nominal rate and write index
// as a pair of one stream, between two reads of now(). A claim sets the token
// before it resets the index, so a poll whose token moved around the index
// read is no pair of one stream: false.
template <typename Header, typename Now>
bool read_poll(const Header& h, Now&& now, ClockPoll& poll) {
  poll.before_ns = now();
  poll.owner = h.owner_token.load();
  poll.sample_rate = static_cast<std::int64_t>(h.sample_rate.load());
  poll.write_index = h.write_index.load();
  const bool settled = h.owner_token.load() == poll.owner;
  poll.after_ns = now();
  return settled;
}

// One poll of the region for clock, timed on the system's high-resolution
// clock; a poll across a claim is skipped (the next sees the new stream).
// asked_ns: when the caller's loop asked to wake for it (0: no schedule).
void observe_region(FrameClock& clock, const audio::AudioRegion& region, std::int64_t asked_ns = 0);

// A FrameClock fed by a thread of its own: it polls on a schedule jittered
// uniformly over kMinPollNs..kMaxPollNs, which no block grid locks to, so
// that every block is bracketed within well under a millisecond and the
// publishes fall at random places in their brackets. One poll is a few
// atomic loads and two clock reads (about 2,000 wake-ups a second). Each
// wake-up is asked for a pause after the previous poll's end, and the poll
// carries that schedule, so that those a busy writer held up bracket
// nothing. Where the system's timer cannot wake the thread that soon (it
// wakes typically more than kCoarseTimerNs late, as a timer on the system's
// tick does), each wake-up is followed by a short run of close polls, which
// bracket the blocks published during it within microseconds: a few percent
// of one core, where polling through the pauses would spin it. The thread
// starts with the sampler and is stopped and joined by its destructor.
class ClockSampler {
 public:
  static constexpr std::int64_t kMinPollNs = 100'000;
  static constexpr std::int64_t kMaxPollNs = 900'000;
  static constexpr std::int64_t kCoarseTimerNs = 400'000;
  static constexpr int kBurstPolls = 24;
  static constexpr std::int64_t kBurstSpacingNs = 6'000;

  // poll reads the region once (read_poll, under whatever guard the region
  // needs), false when the read does not stand. It runs on the sampler's
  // thread, and once on the caller's in each estimate (never two at once).
  explicit ClockSampler(std::function<bool(ClockPoll&)> poll);
  ~ClockSampler();
  ClockSampler(const ClockSampler&) = delete;
  ClockSampler& operator=(const ClockSampler&) = delete;

  // The estimate, after one poll on the calling thread: its anchor is at
  // least the write index the region held when the call began. That poll is
  // prompted (the caller chose its moment): it brackets nothing.
  ClockEstimate estimate();

 private:
  void run();
  // The sleeps over which the timer's coarseness is judged.
  static constexpr std::size_t kTimerSleeps = 32;

  std::function<bool(ClockPoll&)> poll_;
  std::mutex mutex_;
  FrameClock clock_;  // under mutex_
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace qz::consumer
