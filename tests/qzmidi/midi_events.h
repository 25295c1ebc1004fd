// Reading and writing the MIDI bridge region's slots in tests.
#pragma once

#include <atomic>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "bridge/midi_region.h"

namespace qz::midi::test {

struct SlotFields {
  std::uint64_t commit;
  std::uint64_t owner;
  std::uint64_t position;
  std::uint32_t message;
  std::uint32_t reserved;
};

// Commit word first, then the fields with acquire order: a reader that reads
// the commit word again afterwards and finds it unchanged knows the fields
// belong to that commit (the reader half of a sequence lock).
inline SlotFields read_slot(const MidiRegion& region, std::uint64_t slot) {
  auto& s = const_cast<EventSlot&>(region.ring[slot & kRingMask]);
  auto acquire = [](auto& field) {
    return std::atomic_ref<std::remove_reference_t<decltype(field)>>(field).load(std::memory_order_acquire);
  };
  const std::uint64_t commit = s.commit.load();
  return SlotFields{commit, acquire(s.owner), acquire(s.position), acquire(s.message), acquire(s.reserved)};
}

// Writes every field of a slot, reserved bytes included: lets a test tell a
// slot that was written from one left alone.
inline void write_slot(MidiRegion& region, std::uint64_t slot, const SlotFields& f) {
  EventSlot& s = region.ring[slot & kRingMask];
  s.commit.store(f.commit);
  std::atomic_ref<std::uint64_t>(s.owner).store(f.owner, std::memory_order_relaxed);
  std::atomic_ref<std::uint64_t>(s.position).store(f.position, std::memory_order_relaxed);
  std::atomic_ref<std::uint32_t>(s.message).store(f.message, std::memory_order_relaxed);
  std::atomic_ref<std::uint32_t>(s.reserved).store(f.reserved, std::memory_order_relaxed);
}

// The messages of events `first` up to next sequence, in sequence order,
// once the writers are done.
inline std::vector<std::uint32_t> posted_messages(const MidiRegion& region, std::uint64_t first = 0) {
  std::vector<std::uint32_t> messages;
  const std::uint64_t end = region.header.next_sequence.load();
  for (std::uint64_t s = first; s < end; ++s) messages.push_back(read_slot(region, s).message);
  return messages;
}

}  // namespace qz::midi::test
