#include "consumer/frame_clock.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numeric>

#include "platform/clock.h"

namespace qz::consumer {

namespace {

// The floor of every observation's error: the writer's own wake-up jitter,
// which no bracket can be tighter than. It keeps one lucky, very narrow
// bracket from outweighing the rest.
constexpr double kJitterFloorNs = 20'000.0;

// to - from for times in order, exact over the whole range of the clock.
std::uint64_t elapsed(std::int64_t from, std::int64_t to) {
  return static_cast<std::uint64_t>(to) - static_cast<std::uint64_t>(from);
}

// to - from as a double: exact while it fits 64 bits, and never out of range.
double nanoseconds_between(std::int64_t from, std::int64_t to) {
  const double rough = static_cast<double>(to) - static_cast<double>(from);
  if (std::abs(rough) > 4e18) return rough;
  return static_cast<double>(static_cast<std::int64_t>(static_cast<std::uint64_t>(to) - static_cast<std::uint64_t>(from)));
}

}  // namespace

std::int64_t time_of_frame(const ClockEstimate& estimate, std::uint64_t frame) {
  // Signed: frames before the anchor lie in the past of it.
  const double frames = static_cast<double>(static_cast<std::int64_t>(frame - estimate.anchor_frame));
  return estimate.anchor_ns + std::llround(frames * estimate.ns_per_frame);
}

std::uint64_t frame_at_time(const ClockEstimate& estimate, std::int64_t ns) {
  if (estimate.ns_per_frame <= 0) return 0;
  // A hair over the exact quotient, so that the time of a frame (rounded
  // to the nanosecond) maps back to that frame.
  const double frames = std::floor(static_cast<double>(ns - estimate.anchor_ns) / estimate.ns_per_frame + 1e-4);
  const double frame = static_cast<double>(estimate.anchor_frame) + frames;
  return frame <= 0 ? 0 : static_cast<std::uint64_t>(frame);
}

FrameClock::FrameClock() : ring_(kCapacity) {}

void FrameClock::restart(std::uint64_t owner, std::int64_t sample_rate) {
  // Only an estimate that had something to go on is given up: the first
  // claim after a start, or a rate set just after a claim, discards nothing.
  if (started_ && count_ > 0) ++resets_;
  started_ = true;
  owner_ = owner;
  sample_rate_ = sample_rate;
  block_frames_ = 0;
  count_ = 0;
  head_ = 0;
}

void FrameClock::push(Observation o) {
  if (count_ == ring_.size()) {
    head_ = (head_ + 1) % ring_.size();
    --count_;
  }
  ring_[(head_ + count_) % ring_.size()] = o;
  ++count_;
  // The window follows the newest observation.
  while (count_ > 1 && nanoseconds_between(at(0).ns, o.ns) > static_cast<double>(kWindowNs)) {
    head_ = (head_ + 1) % ring_.size();
    --count_;
  }
}

void FrameClock::observe(std::uint64_t owner, std::int64_t sample_rate, std::uint64_t write_index,
                         std::int64_t before_ns, std::int64_t after_ns) {
  // Times out of order are no poll of this system's clock.
  if (after_ns < before_ns || (started_ && before_ns < last_poll_ns_)) return;
  // A release clears the token and keeps the index: the stream has ended,
  // and its estimate still places its frames until another owner comes.
  // (A reader that polls seldom may find the last blocks written and the
  // token cleared since its previous poll: they end the stream all the same.)
  if (started_ && owner == 0 && owner_ != 0) {
    last_poll_ns_ = before_ns;
    return;
  }
  const bool same_stream = started_ && owner == owner_ && sample_rate == sample_rate_ && write_index >= last_index_;
  const std::int64_t previous_poll = last_poll_ns_;
  const std::uint64_t previous_index = last_index_;
  last_index_ = write_index;
  last_poll_ns_ = before_ns;
  if (!same_stream) {
    // A new stream: the index it starts at was published at some unknown
    // time before this poll, so it brackets nothing yet.
    restart(owner, sample_rate);
    return;
  }
  if (write_index == previous_index || sample_rate <= 0) return;
  const std::uint64_t advance = write_index - previous_index;
  // Both differences are exact as unsigned: the times are in order.
  const std::uint64_t since = elapsed(previous_poll, before_ns);
  const std::uint64_t span = elapsed(previous_poll, after_ns);
  const double rate = static_cast<double>(sample_rate);
  // More frames than the time since the previous poll allows, by more than
  // a gap's worth and a whole ring, is no advance a device makes (the index
  // was written by something else): the stream it would continue is not
  // this one.
  if (static_cast<double>(advance) >
      (static_cast<double>(span) * 1e-9 + kGapTolerance) * rate + static_cast<double>(audio::kRingFrames)) {
    restart(owner, sample_rate);
    return;
  }
  // The block that brought the index to write_index came after the previous
  // poll; and, the device running steadily, no more than one block before
  // this poll, or the next block would be out too. Every advance is a whole
  // number of blocks, so their greatest common divisor soon is the block;
  // a reader that polls seldom sees many blocks at once, and without this
  // bound would take the middle of its long bracket, far earlier than the
  // newest block really came. The bracket ends at the poll's last read, so
  // that a poll preempted between its reads is as wide as it really was.
  block_frames_ = std::gcd(block_frames_, advance);
  const double block_ns = static_cast<double>(block_frames_) * 1e9 / rate + kJitterFloorNs;
  std::int64_t earliest = previous_poll;
  if (block_ns < static_cast<double>(since)) {
    earliest = static_cast<std::int64_t>(static_cast<std::uint64_t>(before_ns) - static_cast<std::uint64_t>(block_ns));
  }
  const std::uint64_t half = elapsed(earliest, after_ns) / 2;
  const Observation o{write_index, static_cast<std::int64_t>(static_cast<std::uint64_t>(earliest) + half),
                      static_cast<std::int64_t>(half)};
  if (count_ > 0) {
    const Observation& last = at(count_ - 1);
    const double seconds = nanoseconds_between(last.ns, o.ns) * 1e-9;
    const double due = static_cast<double>(o.frame - last.frame) / rate;
    const double slack = kGapTolerance + (static_cast<double>(o.half_ns) + static_cast<double>(last.half_ns)) * 1e-9;
    if (std::abs(seconds - due) > slack) restart(owner, sample_rate);
  }
  push(o);
}

ClockEstimate FrameClock::estimate() const {
  ClockEstimate e;
  e.resets = resets_;
  e.owner = owner_;
  e.nominal_rate = sample_rate_;
  e.observations = count_;
  if (count_ == 0) return e;
  const Observation& first = at(0);
  const Observation& newest = at(count_ - 1);
  e.span_seconds = nanoseconds_between(first.ns, newest.ns) * 1e-9;
  if (count_ < kMinObservations || e.span_seconds * 1e9 < static_cast<double>(kMinSpanNs) || sample_rate_ <= 0) return e;

  // Weighted least squares of time against frame, both relative to the
  // window's first observation so that doubles keep every nanosecond.
  double sw = 0, swx = 0, swy = 0;
  auto x_of = [&](const Observation& o) { return static_cast<double>(o.frame - first.frame); };
  auto y_of = [&](const Observation& o) { return nanoseconds_between(first.ns, o.ns); };
  auto w_of = [&](const Observation& o) {
    const double h = static_cast<double>(o.half_ns);
    return 1.0 / (h * h + kJitterFloorNs * kJitterFloorNs);
  };
  for (std::size_t i = 0; i < count_; ++i) {
    const Observation& o = at(i);
    const double w = w_of(o);
    sw += w;
    swx += w * x_of(o);
    swy += w * y_of(o);
  }
  const double mx = swx / sw, my = swy / sw;
  double sxx = 0, sxy = 0;
  for (std::size_t i = 0; i < count_; ++i) {
    const Observation& o = at(i);
    const double w = w_of(o), dx = x_of(o) - mx;
    sxx += w * dx * dx;
    sxy += w * dx * (y_of(o) - my);
  }
  if (sxx <= 0) return e;
  const double slope = sxy / sxx;  // ns per frame
  const double intercept = my - slope * mx;
  if (!(slope > 0)) return e;
  // The residuals' own scale: the brackets say how wide each error may be,
  // the fit says how wide they were.
  double chi2 = 0;
  for (std::size_t i = 0; i < count_; ++i) {
    const Observation& o = at(i);
    const double r = y_of(o) - (intercept + slope * x_of(o));
    chi2 += w_of(o) * r * r;
  }
  const double scale = chi2 / static_cast<double>(count_ - 2);
  const double slope_error = std::sqrt(scale / sxx);
  const double x_newest = x_of(newest);

  // The newest frame's time, in range of the clock, or no estimate.
  const double anchor_offset = intercept + slope * x_newest;
  if (!(std::abs(static_cast<double>(first.ns) + anchor_offset) < 9e18)) return e;

  e.valid = true;
  e.ns_per_frame = slope;
  e.rate_hz = 1e9 / slope;
  e.ppm = (e.rate_hz / static_cast<double>(sample_rate_) - 1.0) * 1e6;
  e.ppm_uncertainty = slope_error / slope * 1e6;
  e.anchor_frame = newest.frame;
  e.anchor_ns = first.ns + std::llround(anchor_offset);
  e.time_uncertainty_ns = std::sqrt(scale * (1.0 / sw + (x_newest - mx) * (x_newest - mx) / sxx));
  return e;
}

void observe_region(FrameClock& clock, const audio::AudioRegion& region) {
  const auto& h = region.header;
  // A claim sets the token before it resets the index: keep a pair only
  // when the token stood still around the index, else skip this poll (the
  // next one sees the new stream settled).
  const std::int64_t before = platform::monotonic_ns();
  const std::uint64_t owner = h.owner_token.load();
  const auto rate = static_cast<std::int64_t>(h.sample_rate.load());
  const std::uint64_t index = h.write_index.load();
  if (h.owner_token.load() != owner) return;
  clock.observe(owner, rate, index, before, platform::monotonic_ns());
}

}  // namespace qz::consumer
