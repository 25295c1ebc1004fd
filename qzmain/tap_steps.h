// The shared writes an audio tap makes, named, for the step seam
// (bridge/write_steps.h) of perform_block and release: a test can stand
// between an instance's owner check and any one of them.
#pragma once

#include <cstdint>

#include "bridge/write_steps.h"

namespace qz::audio {

enum class TapStep : std::uint8_t {
  // Claim: the owner token, then the resets of a new stream.
  kClaimOwner,
  kClaimWriteIndex,
  kClaimDeadline,
  kClaimMagic,
  // Liveness, every block of the owner.
  kSampleRate,
  kHeartbeat,
  kFrameTotal,
  // Publication, while capture is open: the ring copy, then the write index.
  kRing,
  kWriteIndex,
  // Release.
  kReleaseDeadline,
  kReleaseHeartbeat,
  kReleaseOwner,
};

using SilentSteps = qz::SilentSteps<TapStep>;
using HookedSteps = qz::HookedSteps<TapStep>;

}  // namespace qz::audio
