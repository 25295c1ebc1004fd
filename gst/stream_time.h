// Where an owner's frames lie in time, for the elements' timestamps.
//
// A buffer's time is when the producer published its first frame, on the
// system clock (qzr_clock_ns, CLOCK_MONOTONIC), never the moment the element
// happened to read it. Each read bounds the time of the frame it ended at
// from above (that frame was published no later than the poll); the
// tightest of those bounds places the stream, and the frames go on from it
// at the device's pace: the nominal rate until the reader library's audio
// clock estimate has measured it, then the estimate's. The poll nearest a
// publish wins, so that frames are placed within a fraction of the poll
// interval, not by the unluckiest poll, nor moved by a publish that came
// late; the estimate's own anchor, a line through its window, is on a loaded
// machine as unsure as the producer's jitter (tenths of a millisecond).
//
// The times are then put on the element's GstClock: the system clock (of
// type monotonic, GStreamer's default) is that clock already; the device
// clock of qzaudiosrc (provide-clock) maps them by its own line; any other
// clock is read beside the system clock at that moment.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include <gst/gst.h>
#include <quazelle/reader.h>

namespace qz::gst {

// The reader's estimate is recomputed from its window this often (O(window)
// each time); its line carries the frames in between.
inline constexpr std::int64_t kEstimateEveryNs = 100'000'000;
// The first estimate's rate is taken once its window spans this long: a
// young window holds few blocks of a large block size, and one publish that
// came late (the producer's thread was kept from running) tilts its line;
// until then the bound goes on at the nominal rate, and drifts by the
// device's ppm meanwhile (300 ppm: 0.3 ms in 1 s). The estimate is then
// taken however unsure it says it is: at the nominal rate the drift would
// grow without end.
inline constexpr double kTrustedSpanSeconds = 1.0;
// The tightest bound is the one of the reads of the last second that
// emptied the ring: a rate a little off moves frames by its ppm of a second
// at most, either way, before another read places them again. Reads are
// kept up to this many (at 64-frame blocks of 48 kHz, 750 a second).
inline constexpr std::int64_t kBoundWindowNs = 1'000'000'000;
inline constexpr std::size_t kBoundReads = 4096;

// How unsure `taken` is at the newest frame of `next`: its own uncertainty
// at its anchor, and its ppm's carried over the frames in between.
double uncertainty_carried(const qzr_audio_clock& taken, const qzr_audio_clock& next);

class StreamTime {
 public:
  // A new stream: owner's, at nominal_rate Hz. Nothing is placed yet.
  void restart(std::uint64_t owner, std::int64_t nominal_rate);
  // A read of this stream returned frames up to end_frame (exclusive);
  // poll_ns is qzr_clock_ns() right after it, so end_frame was published
  // no later than poll_ns. caught_up: the read emptied the ring (a read
  // that did not, after a stall, is a bound far from the publish, which
  // places frames only when there is no other).
  void note_read(std::uint64_t end_frame, std::int64_t poll_ns, bool caught_up);
  // The reader's estimate, when it is valid and of this stream: its rate
  // carries the bound from then on. Taken when it is surer of the newest
  // frame than the one taken before, carried there: after the reader was
  // held for seconds, the window has a hole, and a few polls on either side
  // of it leave the new line in doubt, while the old one, carried over the
  // hole by its ppm, is still sure.
  void take_estimate(const qzr_audio_clock& clock);

  std::uint64_t owner() const { return owner_; }
  std::int64_t nominal_rate() const { return nominal_rate_; }
  // True once frames can be placed (after the first read).
  bool placed() const { return bounded_; }
  bool estimated() const { return estimated_; }
  const qzr_audio_clock& estimate() const { return estimate_; }
  // The qzr_clock_ns() time at which frame was published; placed() first.
  std::int64_t time_of_frame(std::uint64_t frame) const;
  // The frame published at qzr_clock_ns() time ns (rounded down); placed()
  // first.
  std::uint64_t frame_at(std::int64_t ns) const;
  // Nanoseconds of frames at the nominal rate.
  std::int64_t duration_of(std::uint64_t frames) const;

 private:
  std::uint64_t owner_ = 0;
  std::int64_t nominal_rate_ = 0;
  bool bounded_ = false;
  // The tightest bound: frame bound_frame_ was published no later than
  // bound_ns_, and the frames around it are ns_per_frame_ apart.
  std::uint64_t bound_frame_ = 0;
  std::int64_t bound_ns_ = 0;
  double ns_per_frame_ = 0;
  // The reads that emptied the ring, oldest first from reads_first_.
  struct Read {
    std::uint64_t end_frame;
    std::int64_t poll_ns;
  };
  std::array<Read, kBoundReads> reads_{};
  std::size_t reads_first_ = 0;
  std::size_t reads_count_ = 0;
  std::int64_t rebound_ns_ = 0;  // when the bound was last found anew
  void rebound(std::int64_t now_ns);
  bool estimated_ = false;
  qzr_audio_clock estimate_{};
};

// The producer's block, learnt from the reads: the greatest common divisor
// of the advances between reads that emptied the ring (each ends on a block
// boundary). It is part of the latency an element states.
class BlockTracker {
 public:
  void restart() {
    have_end_ = false;
    frames_ = 0;
  }
  // A read that emptied the ring ended at end_frame; true when the block
  // (frames) changed.
  bool note_caught_up(std::uint64_t end_frame);
  std::uint64_t frames() const { return frames_; }

 private:
  std::uint64_t frames_ = 0;  // 0: not known yet
  std::uint64_t last_end_ = 0;
  bool have_end_ = false;
};

// A GstClock that runs at the producer's device clock: its time advances by
// one second for every nominal_rate frames the device makes, as far as the
// estimate says, and starts equal to the system clock. Between estimates it
// follows a line through the last point, so it never jumps.
class DeviceClock {
 public:
  DeviceClock();
  ~DeviceClock();
  DeviceClock(const DeviceClock&) = delete;
  DeviceClock& operator=(const DeviceClock&) = delete;

  GstClock* clock() const { return clock_; }
  // The device's pace against the system clock from now on, in ppm.
  void follow(double ppm, std::int64_t now_ns);
  // The device clock's time (before GstAudioClock's offset) at system time ns.
  GstClockTime at(std::int64_t ns) const;

 private:
  static GstClockTime now(GstClock* clock, gpointer self);

  GstClock* clock_ = nullptr;
  mutable std::mutex mutex_;
  std::int64_t origin_ns_ = 0;  // system time of the line's point
  double origin_time_ = 0;      // device time there
  double slope_ = 1.0;          // device ns per system ns
};

// system_ns (qzr_clock_ns time) as a time of `clock`; own is the element's
// device clock, if it has one. GST_CLOCK_TIME_NONE without a clock.
GstClockTime clock_time_of(GstClock* clock, const DeviceClock* own, std::int64_t system_ns);

// A clock time less the element's base time, as a running time (0 for a
// time before it: the first frames read may have been published a block
// before the pipeline started playing).
GstClockTime running_time_of(GstClockTime clock_time, GstClockTime base_time);

}  // namespace qz::gst
