#include "qzmain/audio_tap.h"

#include <atomic>

#if defined(__x86_64__) && defined(__GNUC__)
#include <cpuid.h>
#define QZ_AUDIO_TAP_PREFETCHW 1
#endif

#include "qzmain/ring_copy.h"

namespace qz::audio {

namespace {

#if defined(QZ_AUDIO_TAP_PREFETCHW)
// A reader spinning on the header keeps its cache line on its own core, and
// each locked exchange of a block must first take the line back, waiting the
// whole transfer. PREFETCHW asks for the line in the state a store needs
// ahead of the exchange, so that the transfer runs beside the tick read or
// the drain of the block's stores. Processors without it (CPUID says which)
// are not asked: there the instruction is not defined.
bool cpu_has_prefetchw() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  return __get_cpuid(0x80000001u, &eax, &ebx, &ecx, &edx) != 0 && (ecx & bit_PRFCHW) != 0;
}
const bool g_has_prefetchw = cpu_has_prefetchw();

inline void prepare_header_for_write(const AudioHeader& header) {
  if (g_has_prefetchw) asm volatile("prefetchw %0" : : "m"(header));
}
#else
inline void prepare_header_for_write(const AudioHeader&) {}
#endif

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

// Writes `value` into one of the owner's header words only while `token`
// still owns the region. The owner check and the write cannot be one atomic
// step, so the write is a compare-and-exchange from `seen`, the word as read
// before the check: an instance held up between its check and its write
// (a debugger, a paused machine, a descheduled audio thread) that has been
// taken over meanwhile finds the word changed by the new owner, and writes
// nothing. A failed exchange while we still own the region means only that
// another party wrote the word since we read it (the consumer moving the
// deadline, or a stale instance that is about to find out): check again and
// retry from what is there now.
template <typename Steps>
bool write_while_owner(const AudioHeader& header, std::atomic<std::uint64_t>& word, std::uint64_t seen,
                       std::uint64_t value, std::uint64_t token, TapStep step) {
  for (;;) {
    if (header.owner_token.load() != token) return false;
    Steps::before(step);
    if (word.compare_exchange_strong(seen, value)) return true;
  }
}

template <typename Steps>
bool write_while_owner(AudioHeader& header, std::atomic<std::uint64_t>& word, std::uint64_t value,
                       std::uint64_t token, TapStep step) {
  return write_while_owner<Steps>(header, word, word.load(), value, token, step);
}

// Like write_while_owner, for the liveness words that a block mostly finds
// already holding what it would write: the sample rate once the chain runs,
// the heartbeat for every block within one tick. Such a word is left alone,
// with no step and no owner check of its own: an exchange of a value for
// itself changes nothing that any party can see, a late one of a displaced
// instance included, and it would be one more locked instruction on the
// header's cache line, which a reader spinning on the header keeps pulling
// to its own core. The next write of the block checks the owner anyway. A
// word that differs is written as any other.
template <typename Steps>
bool refresh_while_owner(AudioHeader& header, std::atomic<std::uint64_t>& word, std::uint64_t value,
                         std::uint64_t token, TapStep step) {
  const std::uint64_t seen = word.load();
  if (seen == value) return true;
  return write_while_owner<Steps>(header, word, seen, value, token, step);
}

// Takes the region from `seen` (0, or a stale owner's token). Only the
// compare-and-exchange decides between instances racing for it; the loser
// leaves everything to the winner. The winner restarts the stream at frame 0
// before it closes capture, so that once the consumer (which reopens capture
// after seeing it closed) can get frames again, they are numbered from 0;
// the magic comes last, so a reader that sees it written sees both resets.
// A winner that is itself displaced before its resets are done leaves them
// to the instance that displaced it.
template <typename Steps>
bool claim(AudioHeader& header, std::uint64_t seen, std::uint64_t token) {
  Steps::before(TapStep::kClaimOwner);
  if (!header.owner_token.compare_exchange_strong(seen, token)) return false;
  return write_while_owner<Steps>(header, header.write_index, 0, token, TapStep::kClaimWriteIndex) &&
         write_while_owner<Steps>(header, header.capture_deadline, 0, token, TapStep::kClaimDeadline) &&
         write_while_owner<Steps>(header, header.magic, kMagic, token, TapStep::kClaimMagic);
}

}  // namespace

template <typename Steps, typename Sample>
void perform_block(AudioRegion* view, std::uint64_t token, std::int64_t sample_rate, std::int64_t& frame_total,
                   TickSource tick, const Sample* const* ins, std::int64_t input_count, std::int64_t frames) {
  if (view == nullptr || input_count < 2 || !block_length_fits(frames)) return;
  AudioHeader& header = view->header;

  prepare_header_for_write(header);
  const std::uint64_t now = tick();
  const std::uint64_t current = header.owner_token.load();
  if (current != token) {
    if (current != 0 && !owner_is_stale(header, now)) return;  // another live instance owns it
    if (!claim<Steps>(header, current, token)) return;         // someone else got there first
  }
  // An owner that was not displaced goes on as it is, however old its
  // heartbeat had become: no claim, no reset.

  // The rate before the heartbeat: a reader that finds the owner live finds
  // the rate of the chain it is running. Each write is made only while we
  // still own the region: a late heartbeat of ours, as old as our `now`,
  // would make a new owner look stale to everyone else. In the steady state
  // neither word changes within a tick, and the block's only locked
  // operations are the frame total's and the write index's.
  const auto count = static_cast<std::uint64_t>(frames);
  if (!refresh_while_owner<Steps>(header, header.sample_rate, static_cast<std::uint64_t>(sample_rate), token,
                                  TapStep::kSampleRate) ||
      !refresh_while_owner<Steps>(header, header.heartbeat, now, token, TapStep::kHeartbeat)) {
    return;
  }
  // Counted only once the region's word holds it: a block during which we
  // lost the region was not processed while holding it.
  const auto total = static_cast<std::int64_t>(static_cast<std::uint64_t>(frame_total) + count);
  if (!write_while_owner<Steps>(header, header.frame_total, static_cast<std::uint64_t>(total), token,
                                TapStep::kFrameTotal)) {
    return;
  }
  frame_total = total;

  if (!capture_open(header.capture_deadline.load(), now)) return;
  const std::uint64_t first_frame = header.write_index.load();
  // The ring slots are plain memory and cannot be written conditionally; the
  // last owner check before the copy keeps an instance that was displaced
  // before it got here out of the new owner's ring. One held up between this
  // check and the end of its copy still overwrites up to one block of slots.
  Steps::before(TapStep::kRing);
  if (header.owner_token.load() != token) return;
  copy_block(*view, first_frame, ins[0], ins[1], count);
  prepare_header_for_write(header);
  // Publication moves the index from the value the copy started at: if a
  // new owner has claimed meanwhile (its claim reset the index, and it moves
  // it on from 0), the exchange fails and these frames are never published.
  write_while_owner<Steps>(header, header.write_index, first_frame, first_frame + count, token,
                           TapStep::kWriteIndex);
}

template <typename Steps>
void release(AudioRegion* view, std::uint64_t token) {
  if (view == nullptr) return;
  AudioHeader& header = view->header;
  if (header.owner_token.load() != token) return;
  // Capture closes before the owner token frees, so that no reader finds an
  // open deadline on an unowned region. Once the heartbeat is 0 another
  // instance may take the region as stale; the token is then freed only if
  // it is still ours, so that its new owner keeps it.
  if (!write_while_owner<Steps>(header, header.capture_deadline, 0, token, TapStep::kReleaseDeadline) ||
      !write_while_owner<Steps>(header, header.heartbeat, 0, token, TapStep::kReleaseHeartbeat)) {
    return;
  }
  Steps::before(TapStep::kReleaseOwner);
  std::uint64_t owner = token;
  header.owner_token.compare_exchange_strong(owner, 0);
}

template void perform_block<SilentSteps, double>(AudioRegion*, std::uint64_t, std::int64_t, std::int64_t&, TickSource,
                                                 const double* const*, std::int64_t, std::int64_t);
template void perform_block<SilentSteps, float>(AudioRegion*, std::uint64_t, std::int64_t, std::int64_t&, TickSource,
                                                const float* const*, std::int64_t, std::int64_t);
template void perform_block<HookedSteps, double>(AudioRegion*, std::uint64_t, std::int64_t, std::int64_t&, TickSource,
                                                 const double* const*, std::int64_t, std::int64_t);
template void release<SilentSteps>(AudioRegion*, std::uint64_t);
template void release<HookedSteps>(AudioRegion*, std::uint64_t);

}  // namespace qz::audio
