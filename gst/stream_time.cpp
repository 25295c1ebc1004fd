/*
 * Fits a line through frame numbers and system time, then maps points on it to a GstClock's time
 * and to running time. Each read may lower the line and each accepted estimate resets its slope;
 * time_of_frame and frame_at look it up in either direction. restart has to come first, because
 * reads are ignored while the nominal rate is zero. StreamTime and BlockTracker take no lock,
 * whereas DeviceClock guards its own line with a mutex, as GStreamer may ask for the time from
 * another thread.
 */
#include "gst/stream_time.h"

#include <cmath>
#include <numeric>

#include <gst/audio/gstaudioclock.h>

namespace qz::gst {

void StreamTime::restart(std::uint64_t owner, std::int64_t nominal_rate) {
  owner_ = owner;
  nominal_rate_ = nominal_rate;
  bounded_ = false;
  reads_first_ = 0;
  reads_count_ = 0;
  rebound_ns_ = 0;
  ns_per_frame_ = nominal_rate > 0 ? 1e9 / static_cast<double>(nominal_rate) : 0;
  estimated_ = false;
  estimate_ = {};
}

// Rounded to the nearest nanosecond: 64 frames at 48000 Hz give 1333333. Durations added up buffer
// by buffer therefore gather rounding error.
std::int64_t StreamTime::duration_of(std::uint64_t frames) const {
  if (nominal_rate_ <= 0) return 0;
  return static_cast<std::int64_t>(
      gst_util_uint64_scale_int_round(frames, GST_SECOND, static_cast<gint>(nominal_rate_)));
}

void StreamTime::note_read(std::uint64_t end_frame, std::int64_t poll_ns, bool caught_up) {
  if (nominal_rate_ <= 0) return;
  if (caught_up) {
    if (reads_count_ == reads_.size()) {
      reads_first_ = (reads_first_ + 1) % reads_.size();
      --reads_count_;
    }
    reads_[(reads_first_ + reads_count_) % reads_.size()] = {end_frame, poll_ns};
    ++reads_count_;
  }
  // With frame 48000 bound at 1000000000 ns and 48 kHz, frame 48064 is expected at 1001333333: a
  // poll at 1001200000 becomes the bound, one at 1001500000 does not.
  if (!bounded_ || poll_ns < time_of_frame(end_frame)) {
    bound_frame_ = end_frame;
    bound_ns_ = poll_ns;
    bounded_ = true;
  }
  if (poll_ns - rebound_ns_ >= kEstimateEveryNs) rebound(poll_ns);
}

// The tightest of the last second's reads that emptied the ring, at the
// rate now known; the bound found before goes on while there are none (the
// element was held).
void StreamTime::rebound(std::int64_t now_ns) {
  rebound_ns_ = now_ns;
  while (reads_count_ > 0 && now_ns - reads_[reads_first_].poll_ns > kBoundWindowNs) {
    reads_first_ = (reads_first_ + 1) % reads_.size();
    --reads_count_;
  }
  if (reads_count_ == 0) return;
  const Read& first = reads_[reads_first_];
  bound_frame_ = first.end_frame;
  bound_ns_ = first.poll_ns;
  // The candidates share one slope, so comparing each with the best so far finds the lowest line
  // in a single pass.
  for (std::size_t k = 1; k < reads_count_; ++k) {
    const Read& read = reads_[(reads_first_ + k) % reads_.size()];
    if (read.poll_ns < time_of_frame(read.end_frame)) {
      bound_frame_ = read.end_frame;
      bound_ns_ = read.poll_ns;
    }
  }
}

double uncertainty_carried(const qzr_audio_clock& taken, const qzr_audio_clock& next) {
  // Converted before subtracting, so that an earlier next anchor gives a negative count instead of
  // wrapping; hypot drops the sign.
  const double frames = static_cast<double>(next.anchor_frame) - static_cast<double>(taken.anchor_frame);
  const double drift_ns = taken.ppm_uncertainty * 1e-6 * frames * taken.ns_per_frame;
  return std::hypot(taken.time_uncertainty_ns, drift_ns);
}

void StreamTime::take_estimate(const qzr_audio_clock& clock) {
  if (clock.valid == 0 || clock.owner != owner_ || clock.nominal_rate != nominal_rate_) return;
  if (!estimated_ && clock.span_seconds < kTrustedSpanSeconds) return;
  if (estimated_ && clock.time_uncertainty_ns > uncertainty_carried(estimate_, clock)) return;
  estimate_ = clock;
  estimated_ = true;
  ns_per_frame_ = clock.ns_per_frame;
  // Which read is tightest depends on the slope, so the choice is made again. Passing the old time
  // leaves the 100 ms schedule as it was.
  if (bounded_) rebound(rebound_ns_);
}

std::int64_t StreamTime::time_of_frame(std::uint64_t frame) const {
  const double frames = static_cast<double>(frame) - static_cast<double>(bound_frame_);
  return bound_ns_ + std::llround(frames * ns_per_frame_);
}

// Advances of 192 and then 128 frames give 192, then 64, and both calls return true. Until restart
// the value can only shrink; an end that does not advance just becomes the new reference.
bool BlockTracker::note_caught_up(std::uint64_t end_frame) {
  bool changed = false;
  if (have_end_ && end_frame > last_end_) {
    const std::uint64_t advance = end_frame - last_end_;
    const std::uint64_t before = frames_;
    frames_ = before == 0 ? advance : std::gcd(before, advance);
    changed = frames_ != before;
  }
  last_end_ = end_frame;
  have_end_ = true;
  return changed;
}

std::uint64_t StreamTime::frame_at(std::int64_t ns) const {
  if (ns_per_frame_ <= 0) return 0;
  // The half nanosecond undoes time_of_frame's rounding: at 48 kHz one frame on is 20833 ns, which
  // would otherwise floor to frame 0.
  const double frame =
      static_cast<double>(bound_frame_) + std::floor((static_cast<double>(ns - bound_ns_) + 0.5) / ns_per_frame_);
  return frame <= 0 ? 0 : static_cast<std::uint64_t>(frame);
}

DeviceClock::DeviceClock() {
  origin_ns_ = qzr_clock_ns();
  origin_time_ = static_cast<double>(origin_ns_);
  clock_ = gst_audio_clock_new("qzaudiosrc-device-clock", &DeviceClock::now, this, nullptr);
}

DeviceClock::~DeviceClock() {
  // The pipeline may hold the clock longer than the element: from now on it
  // stands at its last time.
  gst_audio_clock_invalidate(GST_AUDIO_CLOCK(clock_));
  gst_object_unref(clock_);
}

void DeviceClock::follow(double ppm, std::int64_t now_ns) {
  std::lock_guard lock(mutex_);
  // The old slope must bring the line up to now before the new one is set, or the time would jump.
  origin_time_ += static_cast<double>(now_ns - origin_ns_) * slope_;
  origin_ns_ = now_ns;
  slope_ = 1.0 + ppm * 1e-6;
}

GstClockTime DeviceClock::at(std::int64_t ns) const {
  std::lock_guard lock(mutex_);
  const double t = origin_time_ + static_cast<double>(ns - origin_ns_) * slope_;
  return t <= 0 ? 0 : static_cast<GstClockTime>(std::llround(t));
}

GstClockTime DeviceClock::now(GstClock*, gpointer self) {
  return static_cast<const DeviceClock*>(self)->at(qzr_clock_ns());
}

namespace {

bool is_monotonic_system_clock(GstClock* clock) {
  if (!GST_IS_SYSTEM_CLOCK(clock)) return false;
  GstClockType type = GST_CLOCK_TYPE_REALTIME;
  g_object_get(clock, "clock-type", &type, nullptr);
  return type == GST_CLOCK_TYPE_MONOTONIC;
}

}  // namespace

GstClockTime clock_time_of(GstClock* clock, const DeviceClock* own, std::int64_t system_ns) {
  if (clock == nullptr) return GST_CLOCK_TIME_NONE;
  // Tested before the system clock, because GstAudioClock derives from GstSystemClock. The
  // adjustment adds the offset that at() leaves out.
  if (own != nullptr && clock == own->clock()) {
    return gst_audio_clock_adjust(GST_AUDIO_CLOCK(clock), own->at(system_ns));
  }
  if (is_monotonic_system_clock(clock)) return system_ns < 0 ? 0 : static_cast<GstClockTime>(system_ns);
  // Another clock: how far back system_ns lies, taken off that clock's now.
  const GstClockTime now = gst_clock_get_time(clock);
  const std::int64_t ago = qzr_clock_ns() - system_ns;
  if (ago <= 0) return now + static_cast<GstClockTime>(-ago);
  return now > static_cast<GstClockTime>(ago) ? now - static_cast<GstClockTime>(ago) : 0;
}

GstClockTime running_time_of(GstClockTime clock_time, GstClockTime base_time) {
  // GST_CLOCK_TIME_NONE is the largest unsigned value, so subtracting from it would yield a huge
  // time that looks valid.
  if (!GST_CLOCK_TIME_IS_VALID(clock_time) || !GST_CLOCK_TIME_IS_VALID(base_time)) return GST_CLOCK_TIME_NONE;
  return clock_time > base_time ? clock_time - base_time : 0;
}

}  // namespace qz::gst
