// The control loop that holds qzjack's latency at its target.
//
// The resampler's ratio is the ratio of the two real clocks, the server's
// frames per second over the producer's, both measured against the system
// clock; this loop trims it by a correction u, so that the latency (from
// the moment the producer published a frame to the moment the server plays
// it) stays at the target: output = input * ratio * (1 - u). Latency moves
// by -u seconds a second, so a PI loop on the latency error e is a second-
// order loop with natural frequency sqrt(ki) and damping kp / (2 sqrt(ki)).
//
// The loop is slow on purpose: the clocks' ratio is already known to a ppm
// or two, so the loop only has to take up what the estimates miss, and a
// slow loop turns the small jitter of the latency measure into a
// correction of a few ppm, far below any audible change of pitch.
#pragma once

#include <algorithm>
#include <cmath>

namespace qz::jack {

class LatencyLoop {
 public:
  // Critically damped at 0.5 rad/s: a step settles within about 10 s, and
  // 10 us of measurement noise moves the ratio by 10 ppm.
  static constexpr double kNaturalFrequency = 0.5;  // rad/s
  static constexpr double kKp = 2.0 * kNaturalFrequency;
  static constexpr double kKi = kNaturalFrequency * kNaturalFrequency;
  // The most the loop bends the clocks' ratio: 1000 ppm, 1.7 cents, which
  // takes up a millisecond of error in a second.
  static constexpr double kMaxCorrection = 1e-3;


  void reset() { integral_ = correction_ = 0; }

  // One measure of the latency error (seconds, positive: too late) taken dt
  // seconds after the last one; returns the new correction u.
  double update(double error_s, double dt_s) {
    // The integral stops while the output is at its limit, so that a long
    // excursion does not wind it up past what the clocks need.
    const double proposed = kKp * error_s + kKi * (integral_ + error_s * dt_s);
    if (std::abs(proposed) < kMaxCorrection) integral_ += error_s * dt_s;
    correction_ = std::clamp(kKp * error_s + kKi * integral_, -kMaxCorrection, kMaxCorrection);
    return correction_;
  }

  double correction() const { return correction_; }

 private:
  double integral_ = 0;
  double correction_ = 0;
};

}  // namespace qz::jack
