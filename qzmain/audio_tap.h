// The audio tap's part of the audio bridge protocol, free of the host: it
// works on a mapped view of the region, a tick and blocks of samples. The
// Max glue (qzmain_glue.cpp) forwards each host callback to it.
#pragma once

#include <cstdint>

#include "bridge/audio_region.h"
#include "qzmain/tap_steps.h"

namespace qz::audio {

// The clock of heartbeats and capture deadlines (the system tick in
// milliseconds), read once per block that passes the guards.
using TickSource = std::uint64_t (*)();

// The owner token of one instance, from the high-resolution counter and the
// process id: instances of one process differ by the counter, those of
// different processes by the id as well. Bit 0 is set so that no token is 0,
// which in the region means "no owner".
constexpr std::uint64_t make_token(std::uint64_t counter, std::uint32_t process_id) {
  return ((static_cast<std::uint64_t>(process_id) << 32) ^ counter) | 1u;
}

// One signal block of `frames` frames, `ins[0]` left and `ins[1]` right, for
// the instance that holds `token`, `sample_rate` and its running
// `frame_total`. Claims the region when it is free or its owner is stale,
// keeps the owner's liveness words moving, and while capture is open copies
// the block into the ring and publishes it. Real-time: no allocation, no
// lock, no system call but the one `tick()`. A block that the guards refuse
// (no view, fewer than two inputs, `frames` outside 1 to kRingFrames) reads
// no tick and changes nothing. An instance that loses the region part way
// through a block (it was taken over while this call was held up) writes
// none of the header words after that point, and publishes nothing.
// `Sample` is the host's sample type: double (Max's 64-bit signal chain) or
// float (Pd's); both are instantiated in audio_tap.cpp.
template <typename Steps = SilentSteps, typename Sample>
void perform_block(AudioRegion* view, std::uint64_t token, std::int64_t sample_rate, std::int64_t& frame_total,
                   TickSource tick, const Sample* const* ins, std::int64_t input_count, std::int64_t frames);

// Gives the region up if `token` still owns it: closes capture, clears the
// heartbeat, then frees the owner token. Leaves the header alone otherwise,
// also when another instance takes the region over while this runs.
template <typename Steps = SilentSteps>
void release(AudioRegion* view, std::uint64_t token);

extern template void perform_block<SilentSteps, double>(AudioRegion*, std::uint64_t, std::int64_t, std::int64_t&,
                                                        TickSource, const double* const*, std::int64_t, std::int64_t);
extern template void perform_block<SilentSteps, float>(AudioRegion*, std::uint64_t, std::int64_t, std::int64_t&,
                                                       TickSource, const float* const*, std::int64_t, std::int64_t);
extern template void perform_block<HookedSteps, double>(AudioRegion*, std::uint64_t, std::int64_t, std::int64_t&,
                                                        TickSource, const double* const*, std::int64_t, std::int64_t);
extern template void release<SilentSteps>(AudioRegion*, std::uint64_t);
extern template void release<HookedSteps>(AudioRegion*, std::uint64_t);

}  // namespace qz::audio
