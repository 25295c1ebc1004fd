#include "tools/wav_writer.h"

#include <sndfile.h>

#include <algorithm>
#include <vector>

namespace qz::consumer {
namespace {
constexpr int kChannels = 2;
static_assert(sizeof(audio::AudioFrame) == kChannels * sizeof(float), "a frame is interleaved left, right");
SNDFILE* handle(void* file) { return static_cast<SNDFILE*>(file); }
}  // namespace

WavWriter::~WavWriter() { close(nullptr); }

bool WavWriter::open(const std::string& path, std::int64_t sample_rate, std::string* error) {
  SF_INFO info{};
  info.samplerate = static_cast<int>(sample_rate);
  info.channels = kChannels;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  if (file == nullptr) {
    if (error) *error = path + ": " + sf_strerror(nullptr);
    return false;
  }
  file_ = file;
  path_ = path;
  frames_ = 0;
  return true;
}

bool WavWriter::write(std::span<const audio::AudioFrame> frames, std::string* error) {
  if (frames.empty()) return true;
  const auto count = static_cast<sf_count_t>(frames.size());
  if (sf_writef_float(handle(file_), &frames.front().left, count) != count) {
    if (error) *error = path_ + ": " + sf_strerror(handle(file_));
    return false;
  }
  frames_ += frames.size();
  return true;
}

bool WavWriter::write_silence(std::uint64_t frames, std::string* error) {
  static const std::vector<audio::AudioFrame> zeros(4096, audio::AudioFrame{0.0f, 0.0f});
  while (frames > 0) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(frames, zeros.size()));
    if (!write(std::span(zeros).first(n), error)) return false;
    frames -= n;
  }
  return true;
}

bool WavWriter::close(std::string* error) {
  if (file_ == nullptr) return true;
  const int result = sf_close(handle(file_));
  file_ = nullptr;
  if (result != 0) {
    if (error) *error = path_ + ": " + sf_error_number(result);
    return false;
  }
  return true;
}

}  // namespace qz::consumer
