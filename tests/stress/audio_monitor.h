// An independent monitor of the audio bridge region for the owner kill
// loop, run on a thread of its own as a consumer would: it keeps capture
// open, watches the owner token, heartbeat and write index, and checks the
// frames below the write index, stamped by their writers as
// tests/qzmain/tap_threads.h says. What it holds every owner to:
//  - a takeover happens only once the old owner's heartbeat is kStaleMs old,
//    and within `late_limit_ms` of it;
//  - a claim restarts the stream: capture deadline cleared with the write
//    index at 0, and the new owner's first frames start at ring frame 0;
//  - one writer at a time: every window of frames below the write index is
//    one run of the current owner's frames, and each token writes one id's
//    frames only.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge/audio_region.h"
#include "tests/qzmain/stamped_frames.h"

namespace qz::stress {

struct Takeover {
  std::uint64_t from = 0;
  std::uint64_t to = 0;
  std::uint64_t old_last_heartbeat = 0;
  std::int64_t latency_ms = -1;  // new owner's first heartbeat - old owner's last; -1 if not measured
};

struct MonitorFindings {
  std::uint64_t windows_checked = 0;
  std::uint64_t bad_windows = 0;  // frames of another writer, or not one run
  std::uint64_t restarts_checked = 0;  // owners whose frames were seen to start at frame 0
  std::uint64_t reset_faults = 0;      // a claim that did not clear capture with the index at 0
  std::uint64_t index_went_back = 0;   // under one owner
  std::uint64_t early_takeovers = 0;   // of an owner that was not stale
  std::uint64_t late_takeovers = 0;
  std::vector<Takeover> takeovers;
  std::vector<std::string> faults;  // the first few, in words
};

class AudioMonitor {
 public:
  // `largest_block`: the largest block any owner performs (a block under way
  // writes that far ahead of the write index, which bounds when a copy of
  // frames may be trusted).
  AudioMonitor(audio::AudioRegion& region, std::uint64_t largest_block, std::int64_t late_limit_ms);
  ~AudioMonitor();
  AudioMonitor(const AudioMonitor&) = delete;
  AudioMonitor& operator=(const AudioMonitor&) = delete;

  void stop();
  MonitorFindings findings() const;
  std::size_t takeovers() const;
  // The id in the current owner's frames; 0 until a window of them was seen.
  int owner_id() const;
  std::uint64_t owner_token() const;

 private:
  void watch();
  void judge_claim(std::uint64_t deadline, std::uint64_t now);
  void keep_capture_open(std::uint64_t now);
  // Checks frames [first, first + count) of the owner's stream; false if the
  // copy could not be trusted (the owner moved on too far or changed).
  bool check_frames(std::uint64_t owner, std::uint64_t first, std::uint64_t count, std::uint64_t write_index);
  void fault(const std::string& what);

  audio::AudioRegion& region_;
  const std::uint64_t largest_block_;
  const std::int64_t late_limit_ms_;

  mutable std::mutex mutex_;
  MonitorFindings findings_;
  audio::test::WriterTokens writers_;
  std::uint64_t owner_ = 0;

  // Used by the watching thread only.
  std::uint64_t last_heartbeat_ = 0;
  std::uint64_t last_index_ = 0;
  std::uint64_t deadline_written_ = 0;
  std::uint64_t last_keep_tick_ = 0;
  std::uint64_t reset_due_by_ = 0;
  bool awaiting_reset_ = false;
  bool latency_pending_ = false;
  bool start_unchecked_ = false;

  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace qz::stress
