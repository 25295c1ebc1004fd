// The shared writes an audio tap makes, named, and the seam that lets a test
// stand between an instance's owner check and any one of them.
//
// Every write of perform_block and release goes through Steps::before(step)
// first. The plug-in instantiates them with SilentSteps, an empty inline
// call that compiles to nothing; the tests instantiate them with HookedSteps
// to record each step with the header as it stands, or to let another
// instance take the region over at that very point, as a debugger, a paused
// machine or a descheduled audio thread would.
#pragma once

#include <cstdint>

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

struct SilentSteps {
  static void before(TapStep) {}
};

// For tests only: one process-wide hook, called before each step while set.
struct HookedSteps {
  using Hook = void (*)(TapStep step, void* context);
  static inline Hook hook = nullptr;
  static inline void* context = nullptr;
  static void before(TapStep step) {
    if (hook != nullptr) hook(step, context);
  }
};

}  // namespace qz::audio
