// The captured audio as a WAV file of 32-bit IEEE float stereo frames,
// written as it arrives.
//
// The file is always one a reader can open: frames go to the file before the
// header's sizes are raised to cover them, so a process that dies between two
// header updates leaves a file that holds what its header claims (and perhaps
// some frames more, past the data chunk's stated end). update_header() is the
// caller's to call as often as it wants that promise kept fresh.
//
// The header reserves a JUNK chunk the size of a ds64 chunk. While the RIFF
// size fits its 32-bit field the file is plain RIFF/WAVE; once it no longer
// would, the same bytes become an RF64 header (RF64 with its 64-bit sizes in
// ds64, the 32-bit fields set to 0xFFFFFFFF), rewritten in place. A file that
// ends below the limit therefore stays plain WAV.
//
// A failing write (a full disk) keeps the frames that reached the file: the
// header is brought up to them, a partial last frame is cut off, and the
// error names how many frames the file holds.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "bridge/audio_region.h"

namespace qz::consumer {

class WavWriter {
 public:
  // Largest RIFF size (file size less 8) of a plain WAV file.
  static constexpr std::uint64_t kMaxRiffSize = 0xFFFFFFFF;
  // Header bytes before the first frame.
  static constexpr std::uint64_t kDataOffset = 94;
  // Sample rates the 32-bit rate and byte-rate fields can carry.
  static constexpr std::int64_t kMaxSampleRate = 0xFFFFFFFF / 8;

  // max_riff_size: where the file switches to RF64; only tests lower it.
  explicit WavWriter(std::uint64_t max_riff_size = kMaxRiffSize);
  ~WavWriter();
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;

  bool open(const std::string& path, std::int64_t sample_rate, std::string* error);
  bool write(std::span<const audio::AudioFrame> frames, std::string* error);
  bool write_silence(std::uint64_t frames, std::string* error);
  // Hands every frame to the file, then raises the header's sizes to them.
  bool update_header(std::string* error);
  bool close(std::string* error);

  // Frames accepted so far (after a failed write: the frames the file holds).
  std::uint64_t frames() const { return frames_; }
  // Frames that have reached the file.
  std::uint64_t frames_written() const { return frames_written_; }
  bool is_rf64() const { return rf64_; }

 private:
  bool flush_frames(std::string* error);
  bool write_header(std::string* error);
  bool fail(const std::string& what, int error_number, std::string* error);

  std::uint64_t max_riff_size_;
  std::FILE* file_ = nullptr;
  std::string path_;
  std::int64_t sample_rate_ = 0;
  std::vector<audio::AudioFrame> pending_;
  std::uint64_t frames_ = 0;
  std::uint64_t frames_written_ = 0;
  bool rf64_ = false;
};

}  // namespace qz::consumer
