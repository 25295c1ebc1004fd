// The adaptive resampler of qzjack: zita-resampler's VResampler for two
// channels of interleaved frames, with the one figure the control loop
// needs from it: where in the input stream the next output frame lies.
//
// VResampler is set up once for the nominal ratio (server rate over
// producer rate) and then follows a relative ratio that may change at every
// call; it allocates only in setup, so process() is as cheap and bounded as
// a filter loop. (Why this resampler and not libsamplerate: docs/jack.md.)
#pragma once

#include <cstddef>
#include <cstdint>

#include <zita-resampler/vresampler.h>

#include "bridge/audio_region.h"

namespace qz::jack {

class AdaptiveResampler {
 public:
  // Half the filter's length in input frames: at 48 a tone's THD+N is at
  // the floor of 32-bit float (about -140 dB, scripts/bench_jack.sh); 32
  // costs 4 dB, 64 buys nothing measurable.
  static constexpr unsigned kHalfLength = 48;

  // Nominal rates in Hz; false when their ratio is outside what the
  // resampler takes (1/16 to 64).
  bool setup(double input_rate, double output_rate);

  // Forgets all input: the next input frame fed is input frame 0.
  void reset();

  // The output rate over the input rate, as a factor of the nominal ratio
  // (1 + ppm * 1e-6 for a deviation in ppm). Takes effect at the next call.
  void set_relative_ratio(double relative);

  // Feeds input[0 .. input_frames) and writes at most output_capacity
  // frames; says how many of each it used. Stops when either runs out.
  void process(const audio::AudioFrame* input, std::size_t input_frames, audio::AudioFrame* output,
               std::size_t output_capacity, std::size_t& input_used, std::size_t& output_made);

  // Sets the fractional part of next_output_position() (0 to 1).
  void set_phase(double phase) { resampler_.set_phase(phase); }

  // Feeds `frames` frames of silence in place of input (nothing is written):
  // the way to move the output later in the stream by whole frames.
  void feed_silence(std::size_t frames, audio::AudioFrame* output, std::size_t output_capacity,
                    std::size_t& output_made);

  // The input frame (counted from the last reset, fractional) at which the
  // next output frame is taken. The filter is centred there: the output
  // lags the input fed by about kHalfLength frames.
  double next_output_position() const { return static_cast<double>(fed_) - resampler_.inpdist(); }

  double nominal_ratio() const { return nominal_ratio_; }
  // Input frames fed since the last reset (silence included).
  std::size_t fed() const { return static_cast<std::size_t>(fed_); }

 private:
  VResampler resampler_;
  double nominal_ratio_ = 1.0;
  std::uint64_t fed_ = 0;
};

}  // namespace qz::jack
