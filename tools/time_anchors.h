// The time anchors of a capture: a sidecar of JSON lines beside the WAV
// (WAV-FILE.anchors.jsonl) that ties file frames to the system clock and to
// the wall clock, once a second, from the reader's estimate of the audio
// clock (consumer/frame_clock.h). A video or other recording timed on the
// same machine's clock is placed against the audio with it, and the drift of
// the audio device's crystal is in it.
//
// One JSON object a line, each line written whole: a capture that is killed
// leaves every anchor but the one being written. The first line names the
// clocks; each further one is an anchor:
//   {"frame": 48000, "system_ns": 123456789012, "wall_unix_ns": ...,
//    "wall": "2026-12-25T16:44:27.123456Z", "ppm": -12.3, "ppm_uncertainty": 0.7,
//    "uncertainty_ns": 8.1}
// frame: a frame of the WAV file; system_ns: when the estimate places it on
// the system's high-resolution clock (the reader library's qzr_clock_ns);
// wall_unix_ns and wall: the same moment on the wall clock (UTC).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "consumer/frame_clock.h"
#include "tools/file_creation.h"

namespace qz::consumer {

// Where the anchors of a WAV go.
std::string anchors_path_of(const std::string& wav_path);

// The wall clock (Unix time in ns) minus the system's high-resolution clock,
// read back to back: add it to a system_ns to get the wall time.
std::int64_t wall_minus_system_ns();

// Unix ns as ISO 8601 UTC with microseconds.
std::string utc_text(std::int64_t unix_ns);

class TimeAnchors {
 public:
  TimeAnchors() = default;
  ~TimeAnchors() { close(); }
  TimeAnchors(const TimeAnchors&) = delete;
  TimeAnchors& operator=(const TimeAnchors&) = delete;

  // Creates the file (tools/file_creation.h); `*name_taken` says whether
  // it failed because the name exists.
  bool open(const std::string& path, std::int64_t sample_rate, std::string* error,
            FileCreation creation = FileCreation::kNew, bool* name_taken = nullptr);
  // One anchor: file frame `frame` at system time `system_ns`, with the
  // estimate it came from.
  bool append(std::uint64_t frame, std::int64_t system_ns, const ClockEstimate& estimate, std::string* error);
  void close();

 private:
  std::FILE* file_ = nullptr;
  std::string path_;
};

}  // namespace qz::consumer
