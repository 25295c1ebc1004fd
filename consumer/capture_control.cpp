#include "consumer/capture_control.h"

namespace qz::consumer {

bool CaptureControl::keep_open(std::uint64_t now_ms) {
  // Accept before opening: an event posted in the first block of the window
  // then finds its owner accepted already.
  const std::uint64_t owner = audio_.header.owner_token.load();
  if (owner != 0 && owner != accepted_) {
    midi_.header.accepted_owner.exchange(owner);
    accepted_ = owner;
  } else if (owner != 0 && midi_.header.accepted_owner.load() != owner) {
    // Someone cleared or replaced it (another consumer closing): take it back.
    midi_.header.accepted_owner.exchange(owner);
  }
  const bool due = written_deadline_ == 0 ||
                   audio::as_signed(now_ms - written_at_) >= kCaptureRefreshMs ||
                   audio_.header.capture_deadline.load() == 0;  // a claim closed it: reopen at once
  if (!due) return false;
  const std::uint64_t deadline = now_ms + static_cast<std::uint64_t>(kCaptureLeadMs);
  audio_.header.capture_deadline.exchange(deadline);
  written_deadline_ = deadline;
  written_at_ = now_ms;
  return true;
}

bool CaptureControl::close() {
  if (written_deadline_ == 0) return false;
  std::uint64_t expected = written_deadline_;
  written_deadline_ = 0;
  if (!audio_.header.capture_deadline.compare_exchange_strong(expected, 0)) return false;
  std::uint64_t accepted = accepted_;
  if (accepted != 0) midi_.header.accepted_owner.compare_exchange_strong(accepted, 0);
  accepted_ = 0;
  return true;
}

}  // namespace qz::consumer
