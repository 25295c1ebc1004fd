// The consumer's side of the capture window.
//
// Audio is written only while the deadline lies between now and
// kCaptureAheadMs ahead; the consumer keeps it kCaptureLeadMs ahead and moves
// it again every kCaptureRefreshMs. The lead is well inside the window, so a
// deadline written a moment before the owner reads the tick can never count
// as "too far ahead", and the refresh comes several times before the deadline
// would pass, so one late turn of the consumer's loop does not close capture.
// A consumer that stops refreshing (it crashed, it hangs) closes capture by
// itself within kCaptureLeadMs.
//
// MIDI is posted only while the accepted owner equals the audio owner token:
// the consumer accepts the token it follows, and accepts again whenever the
// owner changes (a takeover leaves MIDI closed until it does).
#pragma once

#include <cstdint>

#include "bridge/audio_region.h"
#include "bridge/midi_region.h"

namespace qz::consumer {

inline constexpr std::int64_t kCaptureLeadMs = 1000;
inline constexpr std::int64_t kCaptureRefreshMs = 250;
static_assert(kCaptureLeadMs <= audio::kCaptureAheadMs / 2, "the lead must sit well inside the capture window");
static_assert(kCaptureRefreshMs * 3 <= kCaptureLeadMs, "several refreshes must come before the deadline passes");

class CaptureControl {
 public:
  CaptureControl(audio::AudioRegion& audio, midi::MidiRegion& midi) : audio_(audio), midi_(midi) {}

  // Opens (or keeps open) capture: writes deadline = now + kCaptureLeadMs if
  // capture is not open yet or kCaptureRefreshMs have passed since the last
  // write, and keeps the accepted owner equal to the current owner token.
  // Call it every turn of the consumer's loop. Returns true if it wrote the
  // deadline.
  bool keep_open(std::uint64_t now_ms);

  // Closes capture: the deadline goes to 0 only if it still holds the value
  // written here (compare-and-exchange), so that a deadline another consumer
  // has written since, or the 0 of a claim, is left alone. Only when that
  // succeeded, and so nobody else is keeping capture open, is the accepted
  // owner cleared too (again only if it still holds the token accepted
  // here): MIDI then stays closed for that owner until a consumer accepts it
  // again. Returns true if the deadline was ours and is now 0.
  bool close();

  bool open() const { return written_deadline_ != 0; }
  std::uint64_t accepted_owner() const { return accepted_; }

 private:
  audio::AudioRegion& audio_;
  midi::MidiRegion& midi_;
  std::uint64_t written_deadline_ = 0;  // 0: not opened, or closed
  std::uint64_t written_at_ = 0;
  std::uint64_t accepted_ = 0;
};

}  // namespace qz::consumer
