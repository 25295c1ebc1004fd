#include "consumer/frame_clock.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numeric>
#include <random>
#include <utility>

#include "platform/clock.h"
#include "platform/sleep.h"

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

// A line frames can be placed by: at least a nanosecond a frame (a rate of
// at most 1 GHz, far above any device), so that each frame has a time of
// its own, and a finite number.
bool line_has_slope(double ns_per_frame) { return ns_per_frame >= 1.0 && std::isfinite(ns_per_frame); }

}  // namespace

bool time_of_frame(const ClockEstimate& estimate, std::uint64_t frame, std::int64_t& ns) {
  const double step = estimate.ns_per_frame;
  if (!line_has_slope(step)) return false;
  // Signed: frames before the anchor lie in the past of it.
  const bool ahead = frame >= estimate.anchor_frame;
  const std::uint64_t distance = ahead ? frame - estimate.anchor_frame : estimate.anchor_frame - frame;
  // In extended precision (64 bits of mantissa on x86): every distance is
  // exact, and the product within half a nanosecond, so that each frame has
  // a time of its own over the whole range.
  const long double offset = static_cast<long double>(distance) * static_cast<long double>(step);
  if (!(offset < 0x1p63L)) return false;  // llroundl's range
  const std::int64_t rounded = std::llroundl(offset);
  std::int64_t t = 0;
  if (ahead ? __builtin_add_overflow(estimate.anchor_ns, rounded, &t)
            : __builtin_sub_overflow(estimate.anchor_ns, rounded, &t)) {
    return false;
  }
  ns = t;
  return true;
}

std::int64_t time_of_frame(const ClockEstimate& estimate, std::uint64_t frame) {
  std::int64_t ns = 0;
  return time_of_frame(estimate, frame, ns) ? ns : 0;
}

bool frame_at_time(const ClockEstimate& estimate, std::int64_t ns, std::uint64_t& frame) {
  const double step = estimate.ns_per_frame;
  if (!line_has_slope(step)) return false;
  constexpr double kBeyond = 1.8e19;  // more frames than 64 bits count
  const double q = static_cast<double>(
      std::floor((static_cast<long double>(ns) - static_cast<long double>(estimate.anchor_ns)) / step));
  std::uint64_t f = 0;
  if (q >= 0) {
    if (!(q < kBeyond)) return false;
    // The double's rounding may carry the guess past the last frame when
    // the answer is near it: the guess then starts there, and the steps
    // below settle it (or the end refuses a time no frame reaches).
    const auto ahead = static_cast<std::uint64_t>(q);
    f = ahead > UINT64_MAX - estimate.anchor_frame ? UINT64_MAX : estimate.anchor_frame + ahead;
  } else if (-q < kBeyond) {
    const auto back = static_cast<std::uint64_t>(-q);
    f = back >= estimate.anchor_frame ? 0 : estimate.anchor_frame - back;
  }
  // The quotient is near the answer (within the rounding of a double that
  // holds a frame number); the answer is the last frame that time_of_frame
  // places at or before ns, so that rounding to the nanosecond never moves
  // a round trip. Two corrections from the time of the guess bring it
  // within a frame, and steps settle it.
  std::int64_t t = 0;
  for (int pass = 0; pass < 2 && time_of_frame(estimate, f, t); ++pass) {
    const double off = static_cast<double>(
        std::floor((static_cast<long double>(ns) - static_cast<long double>(t)) / step));
    if (off >= 0 && off < kBeyond) {
      const auto ahead = static_cast<std::uint64_t>(off);
      f = ahead > UINT64_MAX - f ? UINT64_MAX : f + ahead;
    } else if (off < 0 && -off < kBeyond) {
      const auto back = static_cast<std::uint64_t>(-off);
      f = back >= f ? 0 : f - back;
    }
  }
  auto at_or_before = [&](std::uint64_t k) { return time_of_frame(estimate, k, t) && t <= ns; };
  for (int i = 0; i < 4 && f > 0 && !at_or_before(f); ++i) --f;
  for (int i = 0; i < 4 && f < UINT64_MAX && at_or_before(f + 1); ++i) ++f;
  // Before frame 0 the answer is 0; anywhere else it must stand.
  if (!at_or_before(f) && !(f == 0 && time_of_frame(estimate, 0, t))) return false;
  // After the last frame 64 bits count, a time whose next frame would have
  // come already has no frame of its own.
  if (f == UINT64_MAX && f >= estimate.anchor_frame) {
    const long double next =
        (static_cast<long double>(f - estimate.anchor_frame) + 1.0L) * static_cast<long double>(step);
    std::int64_t after = 0;
    if (next < 0x1p63L && !__builtin_add_overflow(estimate.anchor_ns, std::llroundl(next), &after) && after <= ns)
      return false;
  }
  frame = f;
  return true;
}

std::uint64_t frame_at_time(const ClockEstimate& estimate, std::int64_t ns) {
  std::uint64_t frame = 0;
  return frame_at_time(estimate, ns, frame) ? frame : 0;
}

bool WakeLatency::off_schedule(std::int64_t asked_ns, std::int64_t woke_ns) {
  // Saturated: times of any range judge nothing out of it.
  std::int64_t late = 0;
  if (__builtin_sub_overflow(woke_ns, asked_ns, &late)) late = woke_ns > asked_ns ? INT64_MAX : INT64_MIN;
  recent_[seen_ % kRecent] = late;
  ++seen_;
  // The limit is drawn anew from the recent wake-ups every so often (at the
  // start, as soon as a few are in).
  if (seen_ == 16 || seen_ == 64 || seen_ % kRecent == 0) {
    std::array<std::int64_t, kRecent> sorted = recent_;
    const std::size_t n = std::min(seen_, kRecent);
    std::sort(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(n));
    const std::int64_t median = sorted[n / 2], low = sorted[n / 10];
    std::int64_t spread = 0;
    if (__builtin_sub_overflow(median, low, &spread)) spread = INT64_MAX;
    const std::int64_t margin = spread > INT64_MAX / 3 ? INT64_MAX : std::max(kMarginNs, 3 * spread);
    if (__builtin_add_overflow(median, margin, &limit_)) limit_ = INT64_MAX;
    judged_ = true;
  }
  return judged_ && late > limit_;
}

FrameClock::FrameClock() : ring_(kCapacity) {}

void FrameClock::observe(const ClockPoll& p, bool prompted) {
  // Every scheduled wake-up counts towards the usual latency, whatever it saw.
  const bool late = p.asked_ns != 0 && wake_.off_schedule(p.asked_ns, p.before_ns);
  observe_index(p.owner, p.sample_rate, p.write_index, p.before_ns, p.after_ns, !prompted && !late);
}

void FrameClock::restart(std::uint64_t owner, std::int64_t sample_rate) {
  // Only an estimate that had something to go on is given up: the first
  // claim after a start, or a rate set just after a claim, discards nothing.
  if (started_ && count_ > 0) ++resets_;
  started_ = true;
  owner_ = owner;
  sample_rate_ = sample_rate;
  block_frames_ = 0;
  block_known_ = false;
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

void FrameClock::observe_index(std::uint64_t owner, std::int64_t sample_rate, std::uint64_t write_index,
                               std::int64_t before_ns, std::int64_t after_ns, bool bracket) {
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
  const std::uint64_t block = std::gcd(block_frames_, advance);
  // A shorter block than the advances showed before comes of a writer that
  // published several blocks at once for a while (late, catching up), or
  // of a poll that saw a single block for the first time: the window's
  // brackets were drawn for the longer block, which is what the writer's
  // publishes came at, or a bound of the block, and they still hold their
  // publishes. The window keeps them and its span; the brackets from here on
  // are drawn for the shorter block.
  block_frames_ = block;
  const double block_ns = static_cast<double>(block_frames_) * 1e9 / rate;
  // The divisor is the block once one of them came within less than its
  // own duration: a poll schedule locked to the blocks (each poll seeing
  // the same number of them) never shows that, and then the divisor may be
  // many blocks, and one poll interval is never taken for one block.
  // Brackets drawn before that were not narrowed to the block, and the
  // newest block of a long one came near its end, not its middle: the
  // window starts afresh with them too.
  if (!block_known_ && advance == block_frames_ && static_cast<double>(span) < 0.9 * block_ns) {
    block_known_ = true;
    count_ = 0;
    head_ = 0;
  }
  std::int64_t earliest = previous_poll;
  if (block_known_ && block_ns + kJitterFloorNs < static_cast<double>(since)) {
    earliest = static_cast<std::int64_t>(static_cast<std::uint64_t>(before_ns) -
                                         static_cast<std::uint64_t>(block_ns + kJitterFloorNs));
  }
  const std::uint64_t half = elapsed(earliest, after_ns) / 2;
  // Every block of the advance was published after the previous poll read
  // the index and before this one did. Where that is less than one block's
  // time, the writer published them together (it was late and caught up),
  // all inside this bracket. More than a ring of them is none a writer
  // publishes at once (and would not fit the counts).
  std::uint32_t blocks = 1, older_frames = 0;
  if (block_known_ && static_cast<double>(span) < block_ns && advance <= audio::kRingFrames) {
    blocks = static_cast<std::uint32_t>(advance / block_frames_);
    older_frames = static_cast<std::uint32_t>(advance - block_frames_);
  }
  const Observation o{write_index, static_cast<std::int64_t>(static_cast<std::uint64_t>(earliest) + half),
                      static_cast<std::int64_t>(half), bracket, blocks, older_frames};
  if (count_ > 0) {
    const Observation& last = at(count_ - 1);
    const double seconds = nanoseconds_between(last.ns, o.ns) * 1e-9;
    const double due = static_cast<double>(o.frame - last.frame) / rate;
    const double slack = kGapTolerance + (static_cast<double>(o.half_ns) + static_cast<double>(last.half_ns)) * 1e-9;
    if (std::abs(seconds - due) > slack) restart(owner, sample_rate);
  }
  push(o);
}

namespace {

// A weighted least-squares line of y against x.
struct Line {
  double sw = 0, mx = 0, my = 0, sxx = 0;
  double slope = 0, intercept = 0;
};

template <typename X, typename Y, typename W>
Line fit_line(std::size_t n, X&& x, Y&& y, W&& w) {
  Line l;
  double swx = 0, swy = 0;
  for (std::size_t i = 0; i < n; ++i) {
    l.sw += w(i);
    swx += w(i) * x(i);
    swy += w(i) * y(i);
  }
  l.mx = swx / l.sw;
  l.my = swy / l.sw;
  double sxy = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double dx = x(i) - l.mx;
    l.sxx += w(i) * dx * dx;
    sxy += w(i) * dx * (y(i) - l.my);
  }
  l.slope = l.sxx > 0 ? sxy / l.sxx : 0;
  l.intercept = l.my - l.slope * l.mx;
  return l;
}

// The q-quantile of v (reordered).
double quantile(std::vector<double>& v, double q) {
  const auto k = static_cast<std::ptrdiff_t>(q * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + k, v.end());
  return v[static_cast<std::size_t>(k)];
}

// Residuals beyond this many robust standard deviations are no observation
// of the line (a bracket of a broken poll, a block the writer held back):
// they cannot pull it. Below it every observation counts in full, so that
// the line is the mean of the publishes, the writer's lateness included.
constexpr double kReject = 8.0;
// Batches of consecutive residuals whose means show correlation from poll
// to poll.
constexpr std::size_t kBatches = 16;
// A block the writer published late is often overtaken by the next one
// before a poll sees it, and then only the newer block is observed: the
// polls see the writer's lateness short of its mean by a part of its jitter
// (up to about 0.4 of it, in simulation, where the jitter nears the block
// period). The line cannot tell; its uncertainty states that part.
constexpr double kHiddenLateness = 0.5;
// Segments of the window whose brackets bound the line each on its own.
constexpr std::size_t kRoomSegments = 4;
// The brackets a room leaves out at each side (a few brackets of broken
// polls), and the least uncertainty a closed room states.
constexpr double kRoomQuantile = 0.01;
constexpr double kRoomFloorNs = 1'000.0;

}  // namespace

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
  const std::size_t n = count_;

  // Time against frame, both relative to the window's first observation so
  // that doubles keep every nanosecond. An observation's own variance is
  // its bracket's (a publish anywhere in it) and the writer's jitter.
  // Polls off schedule weigh nothing (g 0 throughout): they place the
  // newest frame, and bound the publishes (the rooms below), but their
  // publishes sit at the end of their brackets.
  std::vector<double> x(n), y(n), h(n), v(n), g(n), r(n);
  std::vector<char> bracket(n);
  std::size_t brackets = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const Observation& o = at(i);
    x[i] = static_cast<double>(o.frame - first.frame);
    y[i] = nanoseconds_between(first.ns, o.ns);
    h[i] = static_cast<double>(o.half_ns);
    v[i] = 1.0 / (h[i] * h[i] / 3.0 + kJitterFloorNs * kJitterFloorNs);
    bracket[i] = o.bracket ? 1 : 0;
    g[i] = o.bracket ? 1.0 : 0.0;
    brackets += o.bracket ? 1 : 0;
  }
  if (brackets < kMinObservations) return e;
  auto xs = [&](std::size_t i) { return x[i]; };
  auto ys = [&](std::size_t i) { return y[i]; };
  auto ws = [&](std::size_t i) { return v[i] * g[i]; };
  Line line = fit_line(n, xs, ys, ws);
  std::vector<double> scratch;
  scratch.reserve(brackets);
  // Iteratively reweighted. Each pass measures the writer's jitter (what
  // the residuals spread beyond their brackets), weighs each observation by
  // its bracket and that jitter, and leaves out what lies far off the last
  // pass's line, by the robust scale of the standardized residuals.
  double jitter2 = kJitterFloorNs * kJitterFloorNs;
  for (int pass = 0; pass < 4; ++pass) {
    double excess = 0, kept = 0;
    for (std::size_t i = 0; i < n; ++i) {
      r[i] = y[i] - (line.intercept + line.slope * x[i]);
      excess += g[i] * (r[i] * r[i] - h[i] * h[i] / 3.0);
      kept += g[i];
    }
    jitter2 = std::max(kJitterFloorNs * kJitterFloorNs, excess / std::max(kept - 2.0, 1.0));
    scratch.clear();
    for (std::size_t i = 0; i < n; ++i) {
      v[i] = 1.0 / (h[i] * h[i] / 3.0 + jitter2);
      if (bracket[i]) scratch.push_back(std::abs(r[i]) * std::sqrt(v[i]));
    }
    const double scale = 1.4826 * quantile(scratch, 0.5);
    if (!(scale > 0)) break;
    for (std::size_t i = 0; i < n; ++i)
      g[i] = bracket[i] && std::abs(r[i]) * std::sqrt(v[i]) <= kReject * scale ? 1.0 : 0.0;
    line = fit_line(n, xs, ys, ws);
  }
  if (!(line.sxx > 0) || !std::isfinite(line.slope)) return e;

  double chi2 = 0, weights = 0;
  for (std::size_t i = 0; i < n; ++i) {
    r[i] = y[i] - (line.intercept + line.slope * x[i]);
    chi2 += ws(i) * r[i] * r[i];
    weights += g[i];
  }
  const double scale = chi2 / std::max(weights - 2.0, 1.0);
  // Correlated residuals: the weighted means of consecutive batches spread
  // as much as independent ones would only if nothing carries over from
  // poll to poll; more spread is fewer independent observations.
  double inflation = 1.0;
  const std::size_t batches = std::min(kBatches, n / 8);
  if (batches >= 4 && scale > 0) {
    double spread = 0;
    for (std::size_t b = 0; b < batches; ++b) {
      double bw = 0, bwr = 0;
      for (std::size_t i = b * n / batches; i < (b + 1) * n / batches; ++i) {
        bw += ws(i);
        bwr += ws(i) * r[i];
      }
      if (bw > 0) spread += bwr * bwr / bw;
    }
    inflation = std::max(1.0, spread / (scale * static_cast<double>(batches - 2)));
  }
  // Brackets whose publishes sit at the same place in each (a poll grid
  // locked to the blocks): the residuals are small, yet the line may be off
  // by as much as the brackets are wide, and no residual shows it. Each
  // bracket holds its publish, so the line's true offset c lies in
  // [r - h, r + h] for every observation: in each segment of the window
  // the brackets leave a room for c (robustly, between the 2% quantiles).
  // Where publishes fall all over their brackets that room closes (or
  // crosses: the writer's jitter, which the residual scale holds); where
  // they sit still it stays as wide as a bracket. A line through the rooms'
  // middles corrects the fit, and their widths are its systematic
  // uncertainty, in offset and in slope.
  double shift = 0, tilt = 0, room_time_variance = 0, room_slope_variance = 0;
  const std::size_t segments = std::min(kRoomSegments, n / kMinObservations);
  if (segments >= 2) {
    double sw = 0, swx = 0, swc = 0, swxx = 0, swxc = 0;
    std::vector<double> lows, highs;
    for (std::size_t k = 0; k < segments; ++k) {
      const std::size_t from = k * n / segments, to = (k + 1) * n / segments;
      lows.clear();
      highs.clear();
      double xs_sum = 0;
      for (std::size_t i = from; i < to; ++i) {
        lows.push_back(r[i] - h[i]);
        highs.push_back(r[i] + h[i]);
        xs_sum += x[i];
      }
      const double low = quantile(lows, 1 - kRoomQuantile), high = quantile(highs, kRoomQuantile);
      const double width = std::max(0.0, high - low);
      const double middle = width > 0 ? (low + high) / 2 : 0.0;
      const double w = 1.0 / (width * width / 12.0 + kRoomFloorNs * kRoomFloorNs);
      const double xk = xs_sum / static_cast<double>(to - from);
      sw += w;
      swx += w * xk;
      swc += w * middle;
      swxx += w * xk * xk;
      swxc += w * xk * middle;
    }
    const double mx = swx / sw, sxx = swxx - sw * mx * mx;
    if (sxx > 0) {
      tilt = (swxc - mx * swc) / sxx;
      const double at_newest = x[n - 1] - mx;
      shift = swc / sw + tilt * at_newest;
      room_slope_variance = 1.0 / sxx;
      // The rooms' errors are alike from segment to segment (a locked poll
      // grid puts the publish at the same place in all): the offset is
      // known no better than one segment's room, however many there are.
      room_time_variance = static_cast<double>(segments) / sw + at_newest * at_newest / sxx;
    }
  }
  const double x_newest = x[n - 1];
  // Each observation is the newest block of its advance, and a block that
  // came late is often overtaken before a poll sees it alone: where the
  // writer caught up, the brackets hold the late blocks too, and the line
  // through all of them (each at its own frame, in its burst's bracket) is
  // that of every publish. Where the writer's lateness comes and goes over
  // the window the two lines part, in slope and at the newest frame, by
  // more than either's residuals show; neither is the one truth of a
  // writer that is late by turns, and the estimate states how far apart
  // they lie.
  double burst_slope = 0, burst_time = 0;
  {
    auto centre = [&](std::size_t i) { return x[i] - static_cast<double>(at(i).older_frames) / 2.0; };
    auto all_blocks = [&](std::size_t i) { return ws(i) * static_cast<double>(at(i).blocks); };
    const Line every = fit_line(n, centre, ys, all_blocks);
    if (every.sxx > 0 && std::isfinite(every.slope)) {
      burst_slope = every.slope - line.slope;
      burst_time = (every.intercept + every.slope * x_newest) - (line.intercept + line.slope * x_newest);
    }
  }
  const double slope_variance = inflation * scale / line.sxx + room_slope_variance + burst_slope * burst_slope;
  const double time_variance =
      inflation * scale * (1.0 / line.sw + (x_newest - line.mx) * (x_newest - line.mx) / line.sxx) +
      room_time_variance + kHiddenLateness * kHiddenLateness * (jitter2 - kJitterFloorNs * kJitterFloorNs) +
      burst_time * burst_time;
  const double slope = line.slope + tilt;
  const double ppm_uncertainty = std::sqrt(slope_variance) / slope * 1e6;
  // The newest frame's time, in range of the clock, or no estimate.
  const double anchor_offset = line.intercept + line.slope * x_newest + shift;
  if (!(slope > 0) || !(std::abs(static_cast<double>(first.ns) + anchor_offset) < 9e18) ||
      !(ppm_uncertainty <= kMaxPpmUncertainty) ||
      !std::isfinite(time_variance)) {
    return e;
  }

  e.valid = true;
  e.ns_per_frame = slope;
  e.rate_hz = 1e9 / slope;
  e.ppm = (e.rate_hz / static_cast<double>(sample_rate_) - 1.0) * 1e6;
  e.ppm_uncertainty = ppm_uncertainty;
  e.anchor_frame = newest.frame;
  e.anchor_ns = first.ns + std::llround(anchor_offset);
  e.time_uncertainty_ns = std::sqrt(time_variance);
  return e;
}

void observe_region(FrameClock& clock, const audio::AudioRegion& region, std::int64_t asked_ns) {
  ClockPoll poll;
  poll.asked_ns = asked_ns;
  if (read_poll(region.header, platform::monotonic_ns, poll)) clock.observe(poll);
}

ClockSampler::ClockSampler(std::function<bool(ClockPoll&)> poll)
    : poll_(std::move(poll)), thread_([this] { run(); }) {}

ClockSampler::~ClockSampler() {
  stop_.store(true);
  thread_.join();
}

ClockEstimate ClockSampler::estimate() {
  const std::lock_guard<std::mutex> lock(mutex_);
  // A poll of the caller's own first: the thread's newest poll may be up to
  // a pause old (or a preemption, on a busy machine), and a caller that has
  // just read frames must find them inside the window, not past the anchor.
  // Prompted: the caller may have been woken by the publish it finds.
  ClockPoll poll;
  if (poll_(poll)) clock_.observe(poll, true);
  return clock_.estimate();
}

void ClockSampler::run() {
  std::minstd_rand jitter(static_cast<std::uint32_t>(platform::monotonic_ns()));
  std::uniform_int_distribution<std::int64_t> pause(kMinPollNs, kMaxPollNs);
  // The pauses are fractions of a millisecond, which a sleep of whole
  // milliseconds (sleep_for with mingw-w64's threads) turns into a spin.
  platform::Sleeper sleeper;
  // How late the timer wakes the thread, over its recent sleeps: on a coarse
  // one the polls are a millisecond and more apart, too far to bracket a
  // block closely.
  std::array<std::int64_t, kTimerSleeps> overshoot{};
  std::size_t sleeps = 0;
  bool coarse = false;
  // Each wake-up is asked for a pause after the previous poll's end, on the
  // polls' own clock.
  std::int64_t asked = 0;
  while (!stop_.load()) {
    const std::int64_t ns = pause(jitter);
    {
      // Polled under the lock, so that a caller's poll (estimate) and the
      // thread's reach the clock in the order they were timed. A wait for
      // the lock is a late wake-up like any other.
      const std::lock_guard<std::mutex> lock(mutex_);
      ClockPoll poll;
      if (poll_(poll)) {
        if (asked != 0) {
          overshoot[sleeps++ % kTimerSleeps] = poll.before_ns - asked;
          if (sleeps % kTimerSleeps == 0) {
            std::array<std::int64_t, kTimerSleeps> sorted = overshoot;
            std::nth_element(sorted.begin(), sorted.begin() + kTimerSleeps / 2, sorted.end());
            coarse = sorted[kTimerSleeps / 2] > kCoarseTimerNs;
          }
        }
        poll.asked_ns = asked;
        clock_.observe(poll);
        // On a coarse timer, a short run of close polls after each wake-up,
        // each asked for a few microseconds after the last: the blocks
        // published during one are bracketed within those microseconds, and
        // the wake-ups fall at random places against the blocks. The poll
        // that ends the sleep came late by the timer's coarseness and
        // brackets nothing (WakeLatency), so the estimate is drawn from
        // those runs alone. Between the polls the thread yields: a writer
        // that wants this CPU publishes then, and the next poll brackets
        // it, where a spin would hold it off until the run is over.
        for (int k = 0; coarse && k < kBurstPolls; ++k) {
          const std::int64_t due = poll.after_ns + kBurstSpacingNs;
          while (platform::monotonic_ns() < due) std::this_thread::yield();
          ClockPoll next;
          if (!poll_(next)) break;
          next.asked_ns = due;
          clock_.observe(next);
          poll = next;
        }
        asked = poll.after_ns + ns;
      } else {
        asked = 0;
      }
    }
    sleeper.sleep_ns(ns);
  }
}

}  // namespace qz::consumer
