#include "jack/adaptive_resampler.h"


namespace qz::jack {
namespace {

constexpr unsigned kChannels = 2;
static_assert(sizeof(audio::AudioFrame) == kChannels * sizeof(float), "frames are interleaved float pairs");

}  // namespace

bool AdaptiveResampler::setup(double input_rate, double output_rate) {
  nominal_ratio_ = output_rate / input_rate;
  fed_ = 0;
  if (resampler_.setup(nominal_ratio_, kChannels, kHalfLength) != 0) return false;
  // The loop moves the ratio in steps of a few ppm at most: no smoothing
  // beyond the resampler's own is needed, and none keeps the output
  // position exact at every call.
  resampler_.set_rrfilt(0);
  return true;
}

void AdaptiveResampler::reset() {
  resampler_.reset();
  fed_ = 0;
}

void AdaptiveResampler::set_relative_ratio(double relative) { resampler_.set_rratio(relative); }

void AdaptiveResampler::process(const audio::AudioFrame* input, std::size_t input_frames, audio::AudioFrame* output,
                                std::size_t output_capacity, std::size_t& input_used, std::size_t& output_made) {
  resampler_.inp_count = static_cast<unsigned>(input_frames);
  // VResampler reads its input through a non-const pointer, never writes it.
  resampler_.inp_data = const_cast<float*>(&input->left);
  resampler_.out_count = static_cast<unsigned>(output_capacity);
  resampler_.out_data = &output->left;
  resampler_.process();
  input_used = input_frames - resampler_.inp_count;
  output_made = output_capacity - resampler_.out_count;
  fed_ += input_used;
}

void AdaptiveResampler::feed_silence(std::size_t frames, audio::AudioFrame* output, std::size_t output_capacity,
                                     std::size_t& output_made) {
  // A null input pointer makes VResampler take zeros.
  resampler_.inp_count = static_cast<unsigned>(frames);
  resampler_.inp_data = nullptr;
  resampler_.out_count = static_cast<unsigned>(output_capacity);
  resampler_.out_data = &output->left;
  resampler_.process();
  output_made = output_capacity - resampler_.out_count;
  fed_ += frames - resampler_.inp_count;
}

}  // namespace qz::jack
