// A least-squares line of a time against a count over a sliding window:
// qzjack's view of the server's clock (system time against the server's
// frame time, from JACK's filtered cycle times) and of JACK's own clock
// against the system's.
//
// JACK's filtered cycle times still move by a microsecond or so from cycle
// to cycle; the line through a window of them places the newest cycle to a
// fraction of that, so that the latency the loop sees, and so the output's
// pitch, does not follow the jitter.
#pragma once

#include <cstdint>
#include <deque>

namespace qz::jack {

class LineFit {
 public:
  static constexpr std::size_t kMinPoints = 16;

  explicit LineFit(std::int64_t window_ns) : window_ns_(window_ns) {}

  // A point: count x at time y (ns). A count or a time that goes back (a
  // restarted server) starts the line again.
  void add(std::uint64_t x, std::int64_t y);
  bool valid() const { return points_.size() >= kMinPoints; }
  // From the first point's time to the last's.
  double span_seconds() const {
    return points_.empty() ? 0 : static_cast<double>(points_.back().y - points_.front().y) * 1e-9;
  }
  // Time per count (valid() only).
  double slope() const;
  // The time at count x by the line, in ns after origin_ns (valid() only).
  double time_at(std::uint64_t x, std::int64_t origin_ns) const;

 private:
  struct Point {
    std::uint64_t x;
    std::int64_t y;
  };
  void fit() const;

  std::int64_t window_ns_;
  std::deque<Point> points_;
  mutable bool fitted_ = false;
  mutable double slope_ = 0;
  mutable double intercept_ = 0;  // ns after the window's first point, at its count
};

}  // namespace qz::jack
