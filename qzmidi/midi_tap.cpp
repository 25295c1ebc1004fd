#include "qzmidi/midi_tap.h"

#include <atomic>

namespace qz::midi {
namespace {

// Bytes above this are system real-time (0xF8..0xFF) or not bytes at all;
// real-time bytes may arrive inside a message and must not disturb it.
constexpr std::uint64_t kLastParsedByte = 0xF7;
constexpr std::int64_t kFirstStatusByte = 0x80;
// System exclusive and system common (0xF0..0xF7) end running status.
constexpr std::int64_t kFirstSystemByte = 0xF0;
constexpr std::int32_t kStatusKindMask = 0xF0;
// The two channel messages with a single data byte.
constexpr std::int32_t kProgramChange = 0xC0;
constexpr std::int32_t kChannelPressure = 0xD0;

// The fields of a slot are read by other processes while a writer may be
// filling them: atomic stores keep that free of data races on our side.
// Release order (a plain move on x86-64, like relaxed) makes the commit word's
// 0 visible to a reader that has read one of these values with acquire order
// (or behind an acquire fence) and then reads the commit word again: the
// writer half of a sequence lock. The exchange to 0 alone orders only what
// precedes it.
template <typename T>
void store_field(T& field, T value) {
  std::atomic_ref<T>(field).store(value, std::memory_order_release);
}

}  // namespace

template <typename Steps>
bool post_message(const audio::AudioHeader* audio, MidiRegion* midi, std::int32_t port, std::int32_t status,
                  std::int32_t data1, std::int32_t data2, TickSource tick) {
  if (audio == nullptr || midi == nullptr) return false;
  const std::uint64_t owner = audio->owner_token.load();
  if (owner == 0) return false;
  // The consumer opens MIDI capture for one owner only: after a takeover of
  // the audio region nothing is posted until it has accepted the new token.
  if (midi->header.accepted_owner.load() != owner) return false;
  // The clock is read only now, so that a closed capture costs no call out.
  const std::uint64_t now = tick();
  // Signed, so that a deadline with its top bit set counts as past. No upper
  // limit: unlike audio, MIDI posts however far ahead the deadline lies.
  if (audio::as_signed(audio->capture_deadline.load()) < audio::as_signed(now)) return false;
  const std::uint64_t position = audio->write_index.load();

  // Every gate has passed: only now take a sequence number, so that a message
  // that is not posted leaves next sequence, and every slot, as they were.
  const std::uint64_t sequence = midi->header.next_sequence.fetch_add(1);
  EventSlot& slot = midi->ring[sequence & kRingMask];
  // Commit 0 tells a reader the slot is in flux before any field changes;
  // commit s + 1 publishes event s once every field is in place.
  Steps::before(PostStep::kClearCommit);
  slot.commit.exchange(0);
  Steps::before(PostStep::kPosition);
  store_field(slot.position, position);
  Steps::before(PostStep::kOwner);
  store_field(slot.owner, owner);
  Steps::before(PostStep::kMessage);
  store_field(slot.message, pack_message(static_cast<std::uint32_t>(port), static_cast<std::uint32_t>(status),
                                           static_cast<std::uint32_t>(data1), static_cast<std::uint32_t>(data2)));
  Steps::before(PostStep::kCommit);
  slot.commit.exchange(sequence + 1);
  return true;
}

template bool post_message<SilentPostSteps>(const audio::AudioHeader*, MidiRegion*, std::int32_t, std::int32_t,
                                            std::int32_t, std::int32_t, TickSource);
template bool post_message<HookedPostSteps>(const audio::AudioHeader*, MidiRegion*, std::int32_t, std::int32_t,
                                            std::int32_t, std::int32_t, TickSource);

void receive_int(ByteParser& parser, std::int32_t port, std::int64_t value, const audio::AudioHeader* audio,
                 MidiRegion* midi, TickSource tick) {
  // Taken as unsigned, one test drops real-time bytes and negative values.
  if (static_cast<std::uint64_t>(value) > kLastParsedByte) return;
  if (value >= kFirstStatusByte) {
    // A status byte discards a data byte still waiting for its partner.
    parser.first_data_pending = 0;
    parser.running_status = value < kFirstSystemByte ? static_cast<std::int32_t>(value) : 0;
    return;
  }
  const auto data = static_cast<std::int32_t>(value);
  const std::int32_t kind = parser.running_status & kStatusKindMask;
  if (kind == 0) return;  // no status yet, or a system message: not ours
  if (kind == kProgramChange || kind == kChannelPressure) {
    post_message(audio, midi, port, parser.running_status, data, 0, tick);
    return;
  }
  if (parser.first_data_pending == 0) {
    parser.first_data = data;
    parser.first_data_pending = 1;
    return;
  }
  parser.first_data_pending = 0;
  // Running status stays: the next data byte starts a message of the same status.
  post_message(audio, midi, port, parser.running_status, parser.first_data, data, tick);
}

}  // namespace qz::midi
