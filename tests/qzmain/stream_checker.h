// Watching the audio region, as a consumer would, while stamped taps (see
// tap_threads.h) contend for it: who owns it, when the owner changes, and
// whether the frames below the write index all come from the current owner
// and follow each other. One writer at a time gives exactly that; two
// writing at once leave another id, or a gap in the count, in the ring.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge/audio_region.h"
#include "tests/qzmain/stamped_frames.h"

namespace qz::audio::test {

// Keeps capture open as the consumer does: moves the deadline 2 s ahead of
// the tick every millisecond, from a thread of its own.
class CaptureKeeper {
 public:
  explicit CaptureKeeper(AudioRegion& region);
  ~CaptureKeeper();  // stops moving it; capture then closes by itself
  CaptureKeeper(const CaptureKeeper&) = delete;
  CaptureKeeper& operator=(const CaptureKeeper&) = delete;

 private:
  AudioRegion& region_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

struct OwnerChange {
  std::uint64_t from = 0;
  std::uint64_t to = 0;
  std::uint64_t seen_at = 0;              // tick when the new token was seen
  std::uint64_t from_last_heartbeat = 0;  // last heartbeat read while `from` still owned
};

struct StreamFindings {
  int windows_checked = 0;
  // Windows whose frames were not one run of the owner's frames.
  int bad_windows = 0;
  std::string first_bad_window;  // what was wrong with the first of them
  // Times the write index went back while the owner stayed the same.
  int index_went_back = 0;
  std::vector<OwnerChange> changes;
  std::map<int, int> windows_by_writer;  // writer id -> windows checked
};

class StreamChecker {
 public:
  // Frames checked below the write index each time.
  static constexpr std::uint64_t kWindow = 256;

  explicit StreamChecker(const AudioRegion& region);
  ~StreamChecker();
  StreamChecker(const StreamChecker&) = delete;
  StreamChecker& operator=(const StreamChecker&) = delete;

  void stop();
  StreamFindings findings() const;
  // The id stamped in the frames of the current owner, 0 until a window of
  // its frames was checked.
  int owner_id() const;

 private:
  void watch();
  void check_window(std::uint64_t owner, std::uint64_t write_index);

  const AudioRegion& region_;
  mutable std::mutex mutex_;
  StreamFindings findings_;
  WriterTokens writers_;
  std::uint64_t owner_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace qz::audio::test
