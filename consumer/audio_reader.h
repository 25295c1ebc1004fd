// Reading the audio ring from the consumer side.
//
// The ring keeps no reader position and the owner never waits: frame k lives
// in slot k & kRingMask until frame k + kRingFrames overwrites it. A read
// therefore copies first and judges afterwards: it reads the write index w,
// copies frames from its own position up to w, then reads the write index
// again (w_after). The owner's next block, which may be under way at that
// moment, overwrites frames from w_after - kRingFrames on, as many as the
// block has frames, before it publishes; so every copied frame older than
// w_after - kRingFrames + kOverwriteMarginFrames may hold the next lap's
// samples and is counted lost, never returned.
//
// kOverwriteMarginFrames bounds the block size the reader allows for. A
// host's signal vector is at most a few thousand frames; the margin is 16
// times the largest common one (4096), one eighth of the ring, which still
// leaves a reader 7/8 of the ring (about 9.5 s at 48 kHz) to fall behind
// before it loses anything.
//
// A change of owner restarts the stream at frame 0 (the claim resets write
// index). The reader notices it by the owner token, or by the write index
// going back under the same token (the same instance claimed again), and
// restarts its position at 0 of the new stream.
//
// No owner writes faster than its sample rate: between two reads the write
// index can advance by at most the frames of the time between them, plus
// the ring's worth that a block or a host's burst may bring early. An index
// that has gone further (a jump of 2^36 frames, a new token over an old
// stream's index that no claim reset) comes from no owner: the region is
// damaged or written by something else. A read that finds one reports the
// region invalid and leaves the reader as it stood, instead of counting
// the jump as frames lost, which a capture would write out as silence
// until the disk is full.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "bridge/audio_region.h"
#include "consumer/read_steps.h"

namespace qz::consumer {

inline constexpr std::uint64_t kOverwriteMarginFrames = 0x10000;
static_assert(kOverwriteMarginFrames < audio::kRingFrames / 2);
// The most frames a reader may lag and still find them all intact.
inline constexpr std::uint64_t kSafeLagFrames = audio::kRingFrames - kOverwriteMarginFrames;
// The fastest sample rate an owner runs at (audio hardware goes to 768 kHz).
// A header rate outside 1 Hz to this is no owner's, and the index is then
// allowed the pace of this rate.
inline constexpr std::int64_t kMaxSampleRate = 768000;

struct AudioRead {
  // out[0 .. frames) hold stream frames first_frame .. first_frame + frames.
  std::uint64_t first_frame = 0;
  std::size_t frames = 0;
  // Frames of this owner's stream that were due but were (or may have been)
  // overwritten before they were copied: they lie just before first_frame.
  std::uint64_t lost = 0;
  // The owner changed since the last read: nothing was returned, and the
  // position now stands at frame 0 of owner's stream.
  bool owner_changed = false;
  std::uint64_t owner = 0;  // the owner whose stream first_frame counts in
  // The write index has moved further than any owner writes in the time
  // since the last read: nothing was returned and the reader stands where
  // it stood (every other field is 0).
  bool region_invalid = false;
};

class AudioReader {
 public:
  explicit AudioReader(const audio::AudioRegion& region) : region_(&region) {}

  // Follows the current owner from its current write index: frames written
  // before this call are not returned. now_ms is the tick count, as for read.
  void start(std::uint64_t now_ms);

  // Copies new frames into out (at most out.size()). A read that finds more
  // than out.size() new frames returns the oldest and leaves the rest for
  // the next call. now_ms is the tick count, which the write index's pace is
  // judged against. (Steps: the seam of read_steps.h, for tests.)
  //
  // Published::lost counts the frames published so far lost instead, as a
  // reader must once the region's content may have gone under it: another
  // process truncated the object, which loses what lay past its new end,
  // and gave it its size back with zeros there.
  enum class Published { read, lost };
  template <typename Steps = SilentReadSteps>
  AudioRead read(std::span<audio::AudioFrame> out, std::uint64_t now_ms, Published published = Published::read);

  std::uint64_t position() const { return position_; }
  std::uint64_t owner() const { return owner_; }

 private:
  // Owner token and write index as one consistent pair.
  template <typename Steps>
  void read_owner_and_index(std::uint64_t& owner, std::uint64_t& write_index) const;
  // Whether the index of owner_'s stream can have gone from paced_index_ to
  // `index` by now_ms, at the faster of the rates seen then and now.
  bool within_pace(std::uint64_t index, std::int64_t rate, std::uint64_t now_ms) const;

  // A pointer, not a reference, so that a reader can be saved and put back
  // whole (the C interface does, around a call that is refused).
  const audio::AudioRegion* region_;
  std::uint64_t owner_ = 0;
  std::uint64_t position_ = 0;  // next stream frame to return
  // The pace the next read is judged by: the index of owner_'s stream at the
  // last read (0 at a new owner's claim, which came after that read), the
  // tick and header rate then. Unknown until start() or a first read.
  bool paced_ = false;
  std::uint64_t paced_index_ = 0;
  std::uint64_t paced_ms_ = 0;
  std::int64_t paced_rate_ = 0;
  // The index a new owner's token was first seen beside, and when: a
  // claimer sets the token first and resets the index right after, so the
  // old stream's index may stand beside the new token for a moment.
  std::uint64_t claim_index_ = 0;
  std::uint64_t claim_ms_ = 0;
};

}  // namespace qz::consumer
