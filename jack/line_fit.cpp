/*
 * Keeps a window of points that rise strictly in both coordinates and fits the least-squares line
 * only on demand: add marks the fit stale, and the next slope or time_at redoes it once.
 */
#include "jack/line_fit.h"

namespace qz::jack {

void LineFit::add(std::uint64_t x, std::int64_t y) {
  if (!points_.empty() && (x <= points_.back().x || y <= points_.back().y)) {
    // After the point (10, 50), (10, 60) is ignored, while (9, 60) clears the window and becomes
    // its first point.
    if (x >= points_.back().x && y >= points_.back().y) return;  // nothing new
    points_.clear();
  }
  points_.push_back({x, y});
  while (points_.size() > kMinPoints && y - points_.front().y > window_ns_) points_.pop_front();
  fitted_ = false;
}

void LineFit::fit() const {
  if (fitted_) return;
  // Offsets from the window's first point keep every sum small and exact.
  const Point& base = points_.front();
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (const Point& p : points_) {
    const auto x = static_cast<double>(p.x - base.x);
    const auto y = static_cast<double>(p.y - base.y);
    sx += x;
    sy += y;
    sxx += x * x;
    sxy += x * y;
  }
  const auto n = static_cast<double>(points_.size());
  // Strictly rising counts keep the divisor above zero from two points up; one point alone would
  // make it zero.
  slope_ = (n * sxy - sx * sy) / (n * sxx - sx * sx);
  intercept_ = (sy - slope_ * sx) / n;
  fitted_ = true;
}

double LineFit::slope() const {
  fit();
  return slope_;
}

double LineFit::time_at(std::uint64_t x, std::int64_t origin_ns) const {
  fit();
  const Point& base = points_.front();
  return static_cast<double>(base.y - origin_ns) + intercept_ +
         slope_ * (static_cast<double>(x) - static_cast<double>(base.x));
}

}  // namespace qz::jack
