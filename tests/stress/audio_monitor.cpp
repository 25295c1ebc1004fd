#include "tests/stress/audio_monitor.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "platform/clock.h"
#include "tests/qzmain/stamped_frames.h"

namespace qz::stress {

namespace {

using audio::as_signed;

constexpr auto kPoll = std::chrono::microseconds(200);
constexpr std::uint64_t kWindow = 256;
// Frames checked from frame 0 of each new owner's stream.
constexpr std::uint64_t kStartFrames = 4096;
// The monitor moves the deadline this far ahead of the tick (within the
// owners' limit of kCaptureAheadMs) once per tick, as a consumer does.
constexpr std::uint64_t kDeadlineAheadMs = 2000;
// A claimer clears the deadline microseconds after its token is in; this
// long without it is a fault, not a slow machine.
constexpr std::int64_t kResetWaitMs = 1000;
constexpr std::size_t kMaxFaultTexts = 10;

float load_relaxed(const float& sample) {
  return std::atomic_ref<float>(const_cast<float&>(sample)).load(std::memory_order_relaxed);
}

}  // namespace

AudioMonitor::AudioMonitor(audio::AudioRegion& region, std::uint64_t largest_block, std::int64_t late_limit_ms)
    : region_(region), largest_block_(largest_block), late_limit_ms_(late_limit_ms) {
  thread_ = std::thread([this] { watch(); });
}

AudioMonitor::~AudioMonitor() { stop(); }

void AudioMonitor::stop() {
  stopping_.store(true);
  if (thread_.joinable()) thread_.join();
}

MonitorFindings AudioMonitor::findings() const {
  std::lock_guard lock(mutex_);
  return findings_;
}

std::size_t AudioMonitor::takeovers() const {
  std::lock_guard lock(mutex_);
  return findings_.takeovers.size();
}

int AudioMonitor::owner_id() const {
  std::lock_guard lock(mutex_);
  return writers_.id_of(owner_);
}

std::uint64_t AudioMonitor::owner_token() const {
  std::lock_guard lock(mutex_);
  return owner_;
}

void AudioMonitor::fault(const std::string& what) {
  if (findings_.faults.size() < kMaxFaultTexts) findings_.faults.push_back(what);
}

void AudioMonitor::watch() {
  const audio::AudioHeader& h = region_.header;
  while (!stopping_.load()) {
    // The heartbeat before the token: a heartbeat read before a token that
    // is still the old owner's is the old owner's, since a claimer writes
    // its token before its first heartbeat.
    const std::uint64_t heartbeat = h.heartbeat.load();
    const std::uint64_t owner = h.owner_token.load();
    const std::uint64_t write_index = h.write_index.load();
    const std::uint64_t deadline = h.capture_deadline.load();
    const std::uint64_t now = platform::tick_ms();
    bool check = false;
    {
      std::lock_guard lock(mutex_);
      if (owner != owner_) {
        findings_.takeovers.push_back({owner_, owner, last_heartbeat_, -1});
        latency_pending_ = owner != 0 && owner_ != 0;
        owner_ = owner;
        awaiting_reset_ = owner != 0;
        reset_due_by_ = now + static_cast<std::uint64_t>(kResetWaitMs);
        start_unchecked_ = owner != 0;
        last_index_ = 0;
      } else if (owner != 0) {
        Takeover& last = findings_.takeovers.back();
        if (latency_pending_ && heartbeat != last.old_last_heartbeat) {
          // The first heartbeat of the new owner is the tick of its claim.
          last.latency_ms = as_signed(heartbeat - last.old_last_heartbeat);
          latency_pending_ = false;
          if (last.latency_ms < audio::kStaleMs) {
            ++findings_.early_takeovers;
            fault("an owner was displaced " + std::to_string(last.latency_ms) + " ms after its last heartbeat");
          } else if (last.latency_ms > late_limit_ms_) {
            ++findings_.late_takeovers;
            fault("a takeover came " + std::to_string(last.latency_ms) + " ms after the last heartbeat");
          }
        }
        if (!latency_pending_) last_heartbeat_ = heartbeat;
        if (awaiting_reset_) judge_claim(deadline, now);
        if (!awaiting_reset_) {
          if (write_index < last_index_) {
            ++findings_.index_went_back;
            fault("the write index went back from " + std::to_string(last_index_) + " to " +
                  std::to_string(write_index) + " under one owner");
          }
          last_index_ = write_index;
          check = true;
        }
      }
    }
    if (check) {
      keep_capture_open(now);
      if (start_unchecked_ && write_index > audio::kRingFrames / 2) {
        // An owner of large blocks may lap the ring before a copy of its
        // first frames can be trusted: its start goes unchecked.
        start_unchecked_ = false;
      } else if (start_unchecked_) {
        // The new owner's stream from its frame 0, once it has some frames.
        if (write_index > 0 && check_frames(owner, 0, std::min(write_index, kStartFrames), write_index)) {
          start_unchecked_ = false;
          std::lock_guard lock(mutex_);
          ++findings_.restarts_checked;
        }
      } else if (write_index >= kWindow) {
        check_frames(owner, write_index - kWindow, kWindow, write_index);
      }
    }
    std::this_thread::sleep_for(kPoll);
  }
}

// After a change of owner: the claimer sets write index 0, then capture
// deadline 0. The monitor writes no deadline until it has seen the 0, so a
// deadline of 0 now means the reset happened, and the write index, which no
// one may move while capture is closed, must still read 0.
void AudioMonitor::judge_claim(std::uint64_t deadline, std::uint64_t now) {
  if (deadline == 0) {
    const std::uint64_t index = region_.header.write_index.load();
    if (index != 0) {
      ++findings_.reset_faults;
      fault("capture was cleared at a claim, but the write index reads " + std::to_string(index));
    }
    awaiting_reset_ = false;
    deadline_written_ = 0;
  } else if (as_signed(now - reset_due_by_) > 0) {
    ++findings_.reset_faults;
    fault("a claim did not clear the capture deadline");
    awaiting_reset_ = false;
    deadline_written_ = deadline;
  }
}

// Moves the deadline from the value this monitor wrote last, by
// compare-and-exchange: a claim's clearing of it is never overwritten before
// the monitor has seen the change of owner.
void AudioMonitor::keep_capture_open(std::uint64_t now) {
  if (now == last_keep_tick_) return;
  last_keep_tick_ = now;
  std::uint64_t expected = deadline_written_;
  const std::uint64_t wanted = now + kDeadlineAheadMs;
  if (region_.header.capture_deadline.compare_exchange_strong(expected, wanted)) {
    deadline_written_ = wanted;
  } else {
    deadline_written_ = expected;
  }
}

bool AudioMonitor::check_frames(std::uint64_t owner, std::uint64_t first, std::uint64_t count,
                                std::uint64_t write_index) {
  std::vector<float> left(count);
  std::vector<float> right(count);
  for (std::uint64_t k = 0; k < count; ++k) {
    const audio::AudioFrame& frame = region_.ring[(first + k) & audio::kRingMask];
    left[k] = load_relaxed(frame.left);
    right[k] = load_relaxed(frame.right);
  }
  // The copy counts only if the same owner went on writing meanwhile and its
  // block under way had not come round to these slots again.
  const std::uint64_t index_after = region_.header.write_index.load();
  if (region_.header.owner_token.load() != owner || index_after < write_index ||
      index_after - first + largest_block_ > audio::kRingFrames)
    return false;

  int id = 0;
  std::string wrong = audio::test::judge_stamped_run(left.data(), right.data(), count, first, id);
  std::lock_guard lock(mutex_);
  if (const std::string mismatch = writers_.record(owner, id); wrong.empty()) wrong = mismatch;
  ++findings_.windows_checked;
  if (!wrong.empty()) {
    ++findings_.bad_windows;
    fault(wrong);
  }
  return true;
}

}  // namespace qz::stress
