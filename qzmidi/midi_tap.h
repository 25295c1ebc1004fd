// The MIDI tap, free of the host: a byte parser that rebuilds channel
// messages from a raw MIDI byte stream, and the posting of each complete
// message into the MIDI bridge region, stamped with the audio bridge write
// index. The Max glue (qzmidi_glue.cpp) owns the views and forwards each
// integer of its inlet here.
#pragma once

#include <cstdint>

#include "bridge/audio_region.h"
#include "bridge/midi_region.h"
#include "bridge/write_steps.h"

namespace qz::midi {

// The system tick in milliseconds. Injected so that the logic runs against a
// chosen clock in tests; the glue passes platform::tick_ms.
using TickSource = std::uint64_t (*)();

// Parser state of one tap. The three fields sit in this order in the object
// record; they are touched only by the thread that delivers the integers.
struct ByteParser {
  std::int32_t running_status = 0;      // 0x80..0xEF, or 0 when there is none
  std::int32_t first_data = 0;          // first data byte of a two-byte message
  std::int32_t first_data_pending = 0;  // 1 while first_data waits for its partner
};

// Feeds one integer of the inlet to the parser and posts the message it
// completes, if any. `audio` is the 56-byte prefix of the audio bridge
// header, `midi` the whole MIDI region; either may be null, and then nothing
// is posted while the parser still advances. Real-time safe: no lock, no
// allocation, and `tick` is the only call out, made only once the owner gates
// have passed.
void receive_int(ByteParser& parser, std::int32_t port, std::int64_t value, const audio::AudioHeader* audio,
                 MidiRegion* midi, TickSource tick);

// The writes of one posting into its slot, in order, for the step seam
// (bridge/write_steps.h): a test can read the slot between any two of them,
// as a reader in another process may.
enum class PostStep : std::uint8_t { kClearCommit, kPosition, kOwner, kMessage, kCommit };
using SilentPostSteps = qz::SilentSteps<PostStep>;
using HookedPostSteps = qz::HookedSteps<PostStep>;

// Posts one message if capture is open for the current audio owner. Returns
// whether it was posted. `status`, `data1` and `data2` are the message's
// bytes (data2 is 0 for one-data-byte messages).
template <typename Steps = SilentPostSteps>
bool post_message(const audio::AudioHeader* audio, MidiRegion* midi, std::int32_t port, std::int32_t status,
                  std::int32_t data1, std::int32_t data2, TickSource tick);

extern template bool post_message<SilentPostSteps>(const audio::AudioHeader*, MidiRegion*, std::int32_t, std::int32_t,
                                                   std::int32_t, std::int32_t, TickSource);
extern template bool post_message<HookedPostSteps>(const audio::AudioHeader*, MidiRegion*, std::int32_t, std::int32_t,
                                                   std::int32_t, std::int32_t, TickSource);

}  // namespace qz::midi
