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
};

class AudioReader {
 public:
  explicit AudioReader(const audio::AudioRegion& region) : region_(region) {}

  // Follows the current owner from its current write index: frames written
  // before this call are not returned.
  void start();

  // Copies new frames into out (at most out.size()). A read that finds more
  // than out.size() new frames returns the oldest and leaves the rest for
  // the next call. (Steps: the seam of read_steps.h, for tests.)
  template <typename Steps = SilentReadSteps>
  AudioRead read(std::span<audio::AudioFrame> out);

  std::uint64_t position() const { return position_; }
  std::uint64_t owner() const { return owner_; }

 private:
  // Owner token and write index as one consistent pair.
  template <typename Steps>
  void read_owner_and_index(std::uint64_t& owner, std::uint64_t& write_index) const;

  const audio::AudioRegion& region_;
  std::uint64_t owner_ = 0;
  std::uint64_t position_ = 0;  // next stream frame to return
};

}  // namespace qz::consumer
