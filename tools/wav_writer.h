// The captured audio as a WAV file of 32-bit float stereo frames, written
// with libsndfile as it arrives, so that an interrupted capture keeps what it
// has; the header is completed by close().
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "bridge/audio_region.h"

namespace qz::consumer {

class WavWriter {
 public:
  WavWriter() = default;
  ~WavWriter();
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;

  bool open(const std::string& path, std::int64_t sample_rate, std::string* error);
  bool write(std::span<const audio::AudioFrame> frames, std::string* error);
  bool write_silence(std::uint64_t frames, std::string* error);
  bool close(std::string* error);
  std::uint64_t frames() const { return frames_; }

 private:
  void* file_ = nullptr;  // SNDFILE*
  std::string path_;
  std::uint64_t frames_ = 0;
};

}  // namespace qz::consumer
