// The wait between two polls of a streaming thread, which GstBaseSrc's
// unlock() cuts short: create then returns FLUSHING at once (a state
// change, a flush or an EOS sent to the pipeline), until unlock_stop().
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace qz::gst {

// How often the elements poll the rings while nothing new is there. It is
// part of the latency they state, and the clock estimate's error falls
// with it (qzcapture polls as often).
inline constexpr std::chrono::microseconds kPollInterval{500};
inline constexpr std::uint64_t kPollLatencyNs = 500'000;

class PollWake {
 public:
  // Waits one interval; false when unlocked.
  bool wait(std::chrono::microseconds interval) {
    std::unique_lock lock(mutex_);
    wake_.wait_for(lock, interval, [this] { return unlocked_; });
    return !unlocked_;
  }
  bool unlocked() {
    std::lock_guard lock(mutex_);
    return unlocked_;
  }
  void unlock() {
    {
      std::lock_guard lock(mutex_);
      unlocked_ = true;
    }
    wake_.notify_all();
  }
  void unlock_stop() {
    std::lock_guard lock(mutex_);
    unlocked_ = false;
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool unlocked_ = false;
};

}  // namespace qz::gst
