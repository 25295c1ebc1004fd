#include "qzmain/audio_tap.h"

#include <atomic>

namespace qz::audio {

namespace {

// The host passes the frame count as its `long`: 32 bits on Windows, 64 on
// Linux. One unsigned comparison of count - 1 refuses 0 and every negative
// count (they wrap to huge values) as well as blocks longer than the ring,
// and judges the full width of the value, so that no count above the ring's
// length gets through by truncation.
bool block_length_fits(std::int64_t frames) {
  return static_cast<std::uint64_t>(frames) - 1u <= kRingMask;
}

// An owner whose last heartbeat is kStaleMs or more behind `now` has stopped
// processing blocks and may be displaced. The difference is signed: a
// heartbeat ahead of our tick (another process read the clock a moment
// later) is live, not ancient.
bool owner_is_stale(const AudioHeader& header, std::uint64_t now) {
  return as_signed(now - header.heartbeat.load()) >= kStaleMs;
}

// Capture is open while the consumer's deadline is set, not past, and no
// more than kCaptureAheadMs ahead: a deadline further out (or garbage with
// its top bit set, negative when signed) closes capture just as 0 does.
bool capture_open(std::uint64_t deadline, std::uint64_t now) {
  return deadline != 0 && as_signed(deadline) >= as_signed(now) && as_signed(deadline - now) <= kCaptureAheadMs;
}

// Takes the region from `seen` (0, or a stale owner's token). Only the
// compare-and-exchange decides between instances racing for it; the loser
// leaves everything to the winner. The winner restarts the stream at frame 0
// before it closes capture, so that once the consumer (which reopens capture
// after seeing it closed) can get frames again, they are numbered from 0;
// the magic comes last, so a reader that sees it written sees both resets.
bool claim(AudioHeader& header, std::uint64_t seen, std::uint64_t token) {
  if (!header.owner_token.compare_exchange_strong(seen, token)) return false;
  header.write_index.exchange(0);
  header.capture_deadline.exchange(0);
  header.magic.exchange(kMagic);
  return true;
}

// One pass over the block; the slot of frame w + k is found by the mask.
// Each sample becomes the nearest float (the conversion rounds in the
// floating-point environment's default mode, round to nearest). The stores
// are relaxed atomics (plain moves on our targets) because readers in this
// process may read the slots meanwhile; the write index exchange that
// follows publishes them.
void copy_block(AudioRegion& region, std::uint64_t first_frame, const double* left, const double* right,
                std::uint64_t frames) {
  for (std::uint64_t k = 0; k < frames; ++k) {
    AudioFrame& slot = region.ring[(first_frame + k) & kRingMask];
    std::atomic_ref<float>(slot.left).store(static_cast<float>(left[k]), std::memory_order_relaxed);
    std::atomic_ref<float>(slot.right).store(static_cast<float>(right[k]), std::memory_order_relaxed);
  }
}

}  // namespace

void perform_block(AudioRegion* view, std::uint64_t token, std::int64_t sample_rate, std::int64_t& frame_total,
                   TickSource tick, const double* const* ins, std::int64_t input_count, std::int64_t frames) {
  if (view == nullptr || input_count < 2 || !block_length_fits(frames)) return;
  AudioHeader& header = view->header;

  const std::uint64_t now = tick();
  const std::uint64_t current = header.owner_token.load();
  if (current != token) {
    if (current != 0 && !owner_is_stale(header, now)) return;  // another live instance owns it
    if (!claim(header, current, token)) return;                // someone else got there first
  }
  // An owner that was not displaced goes on as it is, however old its
  // heartbeat had become: no claim, no reset.

  // The rate before the heartbeat: a reader that finds the owner live finds
  // the rate of the chain it is running.
  const auto count = static_cast<std::uint64_t>(frames);
  header.sample_rate.exchange(static_cast<std::uint64_t>(sample_rate));
  header.heartbeat.exchange(now);
  frame_total = static_cast<std::int64_t>(static_cast<std::uint64_t>(frame_total) + count);
  header.frame_total.exchange(static_cast<std::uint64_t>(frame_total));

  if (!capture_open(header.capture_deadline.load(), now)) return;
  const std::uint64_t first_frame = header.write_index.load();
  copy_block(*view, first_frame, ins[0], ins[1], count);
  // Published only if the stream is still ours: an owner held up here for
  // kStaleMs or more may have been displaced, and the new owner's claim has
  // reset the write index. Then the exchange fails and publishes nothing.
  std::uint64_t expected = first_frame;
  header.write_index.compare_exchange_strong(expected, first_frame + count);
}

void release(AudioRegion* view, std::uint64_t token) {
  if (view == nullptr) return;
  AudioHeader& header = view->header;
  if (header.owner_token.load() != token) return;
  // Capture closes before the owner token frees, so that no reader finds an
  // open deadline on an unowned region.
  header.capture_deadline.exchange(0);
  header.heartbeat.exchange(0);
  // With the heartbeat at 0 another instance may claim the region at once:
  // the token is freed only if it is still ours, never the new owner's.
  std::uint64_t ours = token;
  header.owner_token.compare_exchange_strong(ours, 0);
}

}  // namespace qz::audio
