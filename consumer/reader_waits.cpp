// The C interface's blocking waits: for a live owner, and for frames to
// read.
//
// Both look at the audio header, then sleep a short step and look again,
// until what they wait for is there or the timeout passes. The plug-ins
// never signal anything (they take no lock and make no system call on the
// audio thread), so there is nothing to block on but time; a step of a few
// milliseconds is short against a signal vector and still leaves the CPU
// idle. The timeout is measured on the high-resolution clock, not on the
// tick, whose steps are as coarse as the timeout's fractions on some
// systems.
#include <algorithm>
#include <cstdint>

#include "bridge/audio_region.h"
#include "consumer/reader_waits.h"
#include "platform/clock.h"
#include "platform/sleep.h"
#include "quazelle/reader.h"

namespace {

constexpr std::int64_t kNsPerMs = 1'000'000;
// What one read returns at most: more can never be read in one call.
constexpr std::uint64_t kMostFramesAWait = qz::audio::kRingFrames;

// Looks with `look` until it gives something other than `keep_waiting`, or
// the timeout passes. `look` returns a status when a look failed (the wait
// ends with it), else sets `*outcome`.
template <typename Look>
qzr_status wait_until(std::uint32_t timeout_ms, qzr_wait_result* result, Look look) {
  const std::int64_t give_up = qz::platform::monotonic_ns() + static_cast<std::int64_t>(timeout_ms) * kNsPerMs;
  // One for the whole wait: the last step before the timeout may be a
  // fraction of a millisecond, which must sleep, not spin.
  qz::platform::Sleeper sleeper;
  for (;;) {
    bool done = false;
    qzr_wait_result outcome = QZR_WAIT_READY;
    if (const qzr_status status = look(&done, &outcome); status != QZR_OK) return status;
    if (done) {
      *result = outcome;
      return QZR_OK;
    }
    const std::int64_t left = give_up - qz::platform::monotonic_ns();
    if (left <= 0) {
      *result = QZR_WAIT_TIMED_OUT;
      return QZR_OK;
    }
    sleeper.sleep_ns(std::min<std::int64_t>(left, QZR_WAIT_STEP_MS * kNsPerMs));
  }
}

}  // namespace

extern "C" {

qzr_status qzr_wait_for_owner(const qzr_regions* regions, uint32_t timeout_ms, qzr_audio_header* header,
                              qzr_wait_result* result) {
  if (regions == nullptr || result == nullptr) return QZR_INVALID_ARGUMENT;
  qzr_audio_header last{};
  const qzr_status status = wait_until(timeout_ms, result, [&](bool* done, qzr_wait_result* outcome) {
    const qzr_status looked = qzr_audio_header_snapshot(regions, &last);
    // An owner that has not told its rate yet cannot be read from: its
    // first block comes with it.
    *done = looked == QZR_OK && last.sample_rate > 0 && qzr_owner_is_live(&last, qzr_tick_ms()) != 0;
    *outcome = QZR_WAIT_READY;
    return looked;
  });
  if (status == QZR_OK && header != nullptr) *header = last;
  return status;
}

qzr_status qzr_audio_reader_wait(qzr_audio_reader* reader, uint64_t min_frames, uint32_t timeout_ms,
                                 qzr_wait_result* result) {
  if (reader == nullptr || result == nullptr || min_frames > kMostFramesAWait) return QZR_INVALID_ARGUMENT;
  const std::uint64_t owner = qzr_audio_reader_owner(reader);
  const std::uint64_t position = qzr_audio_reader_position(reader);
  return wait_until(timeout_ms, result, [&](bool* done, qzr_wait_result* outcome) {
    qzr_audio_header h{};
    const qzr_status looked = qz::consumer::audio_reader_header_snapshot(reader, &h);
    if (looked != QZR_OK) return looked;
    // A torn pair of owner and write index says nothing: look again.
    if (h.consistent == 0) return QZR_OK;
    // Another token, or the same one with its write index gone back (the
    // instance claimed again): the next read restarts at the new stream.
    if (h.owner_token != owner || h.write_index < position) {
      *done = true;
      *outcome = QZR_WAIT_OWNER_CHANGED;
    } else if (h.write_index - position >= min_frames) {
      *done = true;
      *outcome = QZR_WAIT_READY;
    }
    return QZR_OK;
  });
}

}  // extern "C"
