// The MIDI bridge region: a 96-byte header of atomic 64-bit words followed by
// a ring of 32-byte event slots. MIDI taps post into it; the consumer reads it
// and writes the owner token it accepts.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace qz::midi {

inline constexpr char kSectionName[] = "Local\\LirroQuazelleMidiV1";
inline constexpr std::size_t kSectionSize = 0x800060;
inline constexpr std::size_t kHeaderSize = 0x60;

// Header word offsets.
inline constexpr std::size_t kMagicOffset = 0x00;
inline constexpr std::size_t kNextSequenceOffset = 0x08;
inline constexpr std::size_t kAcceptedOwnerOffset = 0x10;
inline constexpr std::size_t kReservedOffset = 0x18;
inline constexpr std::size_t kPortCountsOffset = 0x20;

inline constexpr int kFirstPort = 1;
inline constexpr int kLastPort = 8;
inline constexpr int kPorts = kLastPort - kFirstPort + 1;
constexpr std::size_t port_count_offset(int port) {
  return kPortCountsOffset + 8 * static_cast<std::size_t>(port - kFirstPort);
}

inline constexpr std::size_t kRingOffset = kHeaderSize;
inline constexpr std::uint64_t kRingSlots = 0x40000;
inline constexpr std::uint64_t kRingMask = kRingSlots - 1;
inline constexpr std::size_t kSlotSize = 32;

// Slot field offsets.
inline constexpr std::size_t kSlotCommitOffset = 0;
inline constexpr std::size_t kSlotOwnerOffset = 8;
inline constexpr std::size_t kSlotPositionOffset = 16;
inline constexpr std::size_t kSlotMessageOffset = 24;
inline constexpr std::size_t kSlotReservedOffset = 28;

// "QZMIDI01" read from the most significant byte.
inline constexpr std::uint64_t kMagic = 0x515A4D4944493031;

struct MidiHeader {
  std::atomic<std::uint64_t> magic;
  std::atomic<std::uint64_t> next_sequence;   // events ever posted; fetch-and-add takes one
  std::atomic<std::uint64_t> accepted_owner;  // written by the consumer
  std::atomic<std::uint64_t> reserved;        // no meaning; the taps never touch it
  std::atomic<std::int64_t> port_count[kPorts];  // live taps per port, port 1 first
};

// Event s lives in slot s & kRingMask. The commit word is 0 while the slot is
// being written and s + 1 once event s is complete; the two exchanges on it
// order the other fields between them. Those fields are read by other
// processes while a writer may be filling them, so both sides access them
// through std::atomic_ref with relaxed order (plain moves in the code).
struct EventSlot {
  std::atomic<std::uint64_t> commit;
  std::uint64_t owner;     // audio owner token current when posted
  std::uint64_t position;  // audio write index read when posted
  std::uint32_t message;   // port, status, data 1, data 2 from the most significant byte
  std::uint32_t reserved;  // never written
};

struct MidiRegion {
  MidiHeader header;
  EventSlot ring[kRingSlots];
};

static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
static_assert(std::atomic<std::int64_t>::is_always_lock_free);
static_assert(std::atomic_ref<std::uint64_t>::is_always_lock_free);
static_assert(std::atomic_ref<std::uint32_t>::is_always_lock_free);
static_assert(offsetof(MidiHeader, magic) == kMagicOffset);
static_assert(offsetof(MidiHeader, next_sequence) == kNextSequenceOffset);
static_assert(offsetof(MidiHeader, accepted_owner) == kAcceptedOwnerOffset);
static_assert(offsetof(MidiHeader, reserved) == kReservedOffset);
static_assert(offsetof(MidiHeader, port_count) == kPortCountsOffset);
static_assert(sizeof(MidiHeader) == kHeaderSize);
static_assert(port_count_offset(kLastPort) == 0x58);
static_assert(offsetof(EventSlot, commit) == kSlotCommitOffset);
static_assert(offsetof(EventSlot, owner) == kSlotOwnerOffset);
static_assert(offsetof(EventSlot, position) == kSlotPositionOffset);
static_assert(offsetof(EventSlot, message) == kSlotMessageOffset);
static_assert(offsetof(EventSlot, reserved) == kSlotReservedOffset);
static_assert(sizeof(EventSlot) == kSlotSize);
static_assert(offsetof(MidiRegion, ring) == kRingOffset);
static_assert(sizeof(MidiRegion) == kSectionSize);
static_assert((kRingSlots & kRingMask) == 0, "ring length must be a power of two");

// The packed message word of a slot.
constexpr std::uint32_t pack_message(std::uint32_t port, std::uint32_t status, std::uint32_t data1,
                                     std::uint32_t data2) {
  return (port << 24) | (status << 16) | (data1 << 8) | data2;
}
constexpr std::uint32_t message_port(std::uint32_t message) { return message >> 24; }
constexpr std::uint32_t message_status(std::uint32_t message) { return (message >> 16) & 0xFF; }
constexpr std::uint32_t message_data1(std::uint32_t message) { return (message >> 8) & 0xFF; }
constexpr std::uint32_t message_data2(std::uint32_t message) { return message & 0xFF; }

}  // namespace qz::midi
