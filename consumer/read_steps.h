// The steps of a read, named for the step seam (bridge/write_steps.h): a test
// can let a writer act between the loads a reader makes, as a descheduled
// reader thread would let it. The library instantiates the readers with
// SilentReadSteps, which compiles to nothing.
#pragma once

#include <cstdint>

#include "bridge/write_steps.h"

namespace qz::consumer {

enum class ReadStep : std::uint8_t {
  // Audio reader: between the owner token load and the write index load of
  // one pair, and after the ring copy, before the pair read to judge it.
  kAudioOwnerLoaded,
  kAudioCopied,
  // MIDI reader: after next sequence is read for a call, after the first
  // commit read of a slot, after its fields are copied (before the second
  // commit read), and after the second commit read (before the lap check).
  kMidiNextLoaded,
  kMidiCommitLoaded,
  kMidiFieldsCopied,
  kMidiCommitReloaded,
};

using SilentReadSteps = qz::SilentSteps<ReadStep>;
using HookedReadSteps = qz::HookedSteps<ReadStep>;

}  // namespace qz::consumer
