#include "consumer/midi_reader.h"

#include <atomic>

namespace qz::consumer {
namespace {

// The reader half of a sequence lock. Writers store the fields with release
// order after exchanging the commit word to 0; a field load with acquire
// order that sees such a store therefore also makes that 0 visible to the
// second commit read, which then cannot read s + 1 any more. (Acquire loads
// are plain moves on x86-64, and unlike a fence the thread sanitizer models
// them.)
template <typename T>
T load_field(const T& field) {
  return std::atomic_ref<T>(const_cast<T&>(field)).load(std::memory_order_acquire);
}

// Whether a tap can have written the message: qzmidi posts channel messages
// only, on ports 1 to 8, with 7-bit data and a second data byte of 0 where
// the message has one.
bool well_formed(std::uint32_t message) {
  const std::uint32_t port = midi::message_port(message);
  const std::uint32_t status = midi::message_status(message);
  const std::uint32_t data1 = midi::message_data1(message);
  const std::uint32_t data2 = midi::message_data2(message);
  const std::uint32_t kind = status & 0xF0;
  const bool one_data_byte = kind == 0xC0 || kind == 0xD0;  // program change, channel pressure
  return port >= static_cast<std::uint32_t>(midi::kFirstPort) && port <= static_cast<std::uint32_t>(midi::kLastPort) &&
         status >= 0x80 && status <= 0xEF && data1 <= 0x7F && data2 <= 0x7F && (!one_data_byte || data2 == 0);
}

}  // namespace

void MidiReader::start() {
  next_ = region_->header.next_sequence.load();
  waiting_ = false;
}

template <typename Steps>
MidiReader::Slot MidiReader::copy_slot(std::uint64_t s, MidiEvent& event) const {
  const midi::EventSlot& slot = region_->ring[s & midi::kRingMask];
  const std::uint64_t committed = s + 1;
  // Acquire: the fields stored before the writer's exchange to s + 1 are
  // visible once we see s + 1.
  const std::uint64_t before = slot.commit.load(std::memory_order_acquire);
  Steps::before(ReadStep::kMidiCommitLoaded);
  if (before == committed) {
    event.sequence = s;
    event.owner = load_field(slot.owner);
    event.position = load_field(slot.position);
    const std::uint32_t message = load_field(slot.message);
    Steps::before(ReadStep::kMidiFieldsCopied);
    const std::uint64_t after = slot.commit.load(std::memory_order_relaxed);
    Steps::before(ReadStep::kMidiCommitReloaded);
    // Rewritten while we copied: only the writer of a later lap does that.
    if (after != committed) return Slot::overwritten;
    // Equal commit reads are not enough when two writers a lap apart were in
    // the slot at once: a writer of s that stalled for a whole lap ends with
    // its exchange to s + 1 after the later lap's writer has stored some of
    // its fields, so the commit word reads s + 1 around a copy that holds
    // the later event's fields. That writer took its number before storing
    // them, so a field of its that we saw makes its number visible here.
    const std::uint64_t next = region_->header.next_sequence.load();
    if (next <= s) return Slot::count_went_back;
    if (next - s > midi::kRingSlots) return Slot::overwritten;
    if (!well_formed(message)) return Slot::rejected;
    event.port = static_cast<std::uint8_t>(midi::message_port(message));
    event.status = static_cast<std::uint8_t>(midi::message_status(message));
    event.data1 = static_cast<std::uint8_t>(midi::message_data1(message));
    event.data2 = static_cast<std::uint8_t>(midi::message_data2(message));
    return Slot::committed;
  }
  // A later lap has committed (or has taken its number and cleared the
  // slot): told apart from our own writer by next sequence. Exactly a lap
  // ahead, s + kRingSlots is not taken yet: the slot is still s's.
  if (before > committed) return Slot::overwritten;
  const std::uint64_t next = region_->header.next_sequence.load();
  if (next <= s) return Slot::count_went_back;
  if (next - s > midi::kRingSlots) return Slot::overwritten;
  return Slot::in_progress;
}

template <typename Steps>
MidiRead MidiReader::read(std::span<MidiEvent> out, std::uint64_t now_ms) {
  MidiRead result;
  const std::uint64_t next = region_->header.next_sequence.load();
  Steps::before(ReadStep::kMidiNextLoaded);
  if (next < next_) {
    next_ = next;
    waiting_ = false;
  }
  // More than a lap behind: the oldest events are gone whatever the slots say.
  if (next - next_ > midi::kRingSlots) {
    const std::uint64_t oldest = next - midi::kRingSlots;
    result.overwritten += oldest - next_;
    next_ = oldest;
  }
  while (next_ != next && result.events < out.size()) {
    switch (copy_slot<Steps>(next_, out[result.events])) {
      case Slot::committed:
        ++result.events;
        ++next_;
        continue;
      case Slot::rejected:
        ++result.rejected;
        ++next_;
        continue;
      case Slot::overwritten:
        ++result.overwritten;
        ++next_;
        continue;
      case Slot::count_went_back:
        return result;  // the next read starts again from the count
      case Slot::in_progress:
        break;
    }
    if (!waiting_ || next_ >= waiting_below_) {
      // Taken after the current wait began, or no wait yet: one begins.
      waiting_ = true;
      waiting_since_ = now_ms;
      waiting_below_ = next;
    }
    if (static_cast<std::int64_t>(now_ms - waiting_since_) < kInProgressGiveUpMs) {
      result.waiting = true;
      break;
    }
    ++result.skipped;
    ++next_;
  }
  return result;
}

template MidiRead MidiReader::read<SilentReadSteps>(std::span<MidiEvent>, std::uint64_t);
template MidiRead MidiReader::read<HookedReadSteps>(std::span<MidiEvent>, std::uint64_t);

}  // namespace qz::consumer
