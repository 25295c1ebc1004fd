#include "tests/qzmain/stream_checker.h"

#include <chrono>

#include "platform/clock.h"
#include "tests/qzmain/stamped_frames.h"

namespace qz::audio::test {

namespace {

constexpr std::uint64_t kDeadlineAheadMs = 2000;
constexpr auto kPoll = std::chrono::microseconds(200);

float load_relaxed(const float& sample) {
  return std::atomic_ref<float>(const_cast<float&>(sample)).load(std::memory_order_relaxed);
}

}  // namespace

CaptureKeeper::CaptureKeeper(AudioRegion& region) : region_(region) {
  thread_ = std::thread([this] {
    while (!stopping_.load()) {
      region_.header.capture_deadline.exchange(platform::tick_ms() + kDeadlineAheadMs);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
}

CaptureKeeper::~CaptureKeeper() {
  stopping_.store(true);
  thread_.join();
}

StreamChecker::StreamChecker(const AudioRegion& region) : region_(region) {
  thread_ = std::thread([this] { watch(); });
}

StreamChecker::~StreamChecker() { stop(); }

void StreamChecker::stop() {
  stopping_.store(true);
  if (thread_.joinable()) thread_.join();
}

StreamFindings StreamChecker::findings() const {
  std::lock_guard lock(mutex_);
  return findings_;
}

int StreamChecker::owner_id() const {
  std::lock_guard lock(mutex_);
  return writers_.id_of(owner_);
}

void StreamChecker::watch() {
  const AudioHeader& h = region_.header;
  std::uint64_t last_heartbeat = 0;
  std::uint64_t last_index = 0;
  // A claimer exchanges the token first and resets the write index after
  // it: until that reset lands, the index (and the frames below it) are
  // still the old owner's under the new token. A claimer descheduled between
  // the two (a loaded machine, Wine) keeps it so for milliseconds. The new
  // owner's index is trusted from the first time it moves after the change
  // was seen: either the reset or the first publication of an owner that
  // had reset before.
  bool index_moved = true;
  while (!stopping_.load()) {
    // The heartbeat before the owner: a heartbeat read before a token that
    // is still the old owner's is the old owner's (the claimer writes its
    // token before its heartbeat).
    const std::uint64_t heartbeat = h.heartbeat.load();
    const std::uint64_t owner = h.owner_token.load();
    const std::uint64_t write_index = h.write_index.load();
    const std::uint64_t now = platform::tick_ms();
    {
      std::lock_guard lock(mutex_);
      if (owner != owner_) {
        findings_.changes.push_back({owner_, owner, now, last_heartbeat});
        owner_ = owner;
        index_moved = false;
      } else if (!index_moved) {
        index_moved = write_index != last_index;
      } else if (write_index < last_index) {
        ++findings_.index_went_back;
      }
    }
    last_heartbeat = heartbeat;
    last_index = write_index;
    if (owner != 0 && index_moved && write_index >= kWindow) check_window(owner, write_index);
    std::this_thread::sleep_for(kPoll);
  }
}

void StreamChecker::check_window(std::uint64_t owner, std::uint64_t write_index) {
  const AudioHeader& h = region_.header;
  float left[kWindow];
  float right[kWindow];
  const std::uint64_t first = write_index - kWindow;
  for (std::uint64_t k = 0; k < kWindow; ++k) {
    const AudioFrame& frame = region_.ring[(first + k) & kRingMask];
    left[k] = load_relaxed(frame.left);
    right[k] = load_relaxed(frame.right);
  }
  // The copy counts only if the same owner went on writing meanwhile and
  // had not come round to these slots again.
  const std::uint64_t index_after = h.write_index.load();
  if (h.owner_token.load() != owner || index_after < write_index ||
      index_after - write_index > kRingFrames - kWindow - 2 * static_cast<std::uint64_t>(kTapBlock))
    return;

  int id = 0;
  std::string wrong = judge_stamped_run(left, right, kWindow, first, id);
  std::lock_guard lock(mutex_);
  // One token, one writer: frames under a token must keep carrying the id
  // first seen under it, and no id may turn up under two tokens.
  if (const std::string mismatch = writers_.record(owner, id); wrong.empty()) wrong = mismatch;
  ++findings_.windows_checked;
  ++findings_.windows_by_writer[id];
  if (!wrong.empty() && findings_.bad_windows++ == 0) findings_.first_bad_window = wrong;
}

}  // namespace qz::audio::test
