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
// A bext chunk (Broadcast Wave) tells where the capture stands in time: its
// start as wall-clock date and time, and as the count of samples since that
// day's midnight (TimeReference), by which editors and other tools place the
// file on a timeline. It is written with every header, so its fields can be
// set once the first frame's time is known.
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
#include "tools/file_creation.h"

namespace qz::consumer {

// The capture's place in time, for the bext chunk.
struct WavOrigin {
  std::string description;  // at most 256 bytes are kept
  std::string originator;   // at most 32
  // The local wall-clock date and time of the first frame.
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // Samples since the local midnight before the first frame.
  std::uint64_t time_reference = 0;
};

// The origin of a first frame at the given wall-clock time (Unix seconds
// and nanoseconds), in the machine's local time, at sample_rate.
WavOrigin wav_origin_at(std::int64_t unix_seconds, std::int64_t nanoseconds, std::int64_t sample_rate);

class WavWriter {
 public:
  // Largest RIFF size (file size less 8) of a plain WAV file.
  static constexpr std::uint64_t kMaxRiffSize = 0xFFFFFFFF;
  // Header bytes before the first frame.
  static constexpr std::uint64_t kDataOffset = 704;
  // The bext chunk's body (version 2, no coding history).
  static constexpr std::uint32_t kBextBodyBytes = 602;
  // Sample rates the 32-bit rate and byte-rate fields can carry.
  static constexpr std::int64_t kMaxSampleRate = 0xFFFFFFFF / 8;

  // max_riff_size: where the file switches to RF64; only tests lower it.
  explicit WavWriter(std::uint64_t max_riff_size = kMaxRiffSize);
  ~WavWriter();
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;

  // Creates the file (tools/file_creation.h); `*name_taken` says whether
  // it failed because the name exists.
  bool open(const std::string& path, std::int64_t sample_rate, std::string* error,
            FileCreation creation = FileCreation::kNew, bool* name_taken = nullptr);
  bool write(std::span<const audio::AudioFrame> frames, std::string* error);
  bool write_silence(std::uint64_t frames, std::string* error);
  // Hands every frame to the file, then raises the header's sizes to them.
  bool update_header(std::string* error);
  bool close(std::string* error);
  // Takes effect at the next header update (and at close).
  void set_origin(const WavOrigin& origin) { origin_ = origin; }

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
  WavOrigin origin_;
};

}  // namespace qz::consumer
