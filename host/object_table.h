// The stand-in host's index of live objects, read without a lock.
//
// The driver's perform and send_int calls are the host's real-time path: a
// host delivers a signal block or an integer without taking a lock that the
// thread building objects could hold. So the index from an object pointer to
// the host's record of it is an open-addressing table of atomic slots:
// insertions and erasures happen under the host mutex, lookups from any
// thread without it. A lookup compares keys only, and never reads a record
// through a slot whose key is not the one it looks for, so another object
// being freed meanwhile cannot pull a record from under it.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace qz::host::detail {

template <typename Record>
class ObjectTable {
 public:
  // More live objects than any test or patch of ours makes; the table never
  // grows, because growing would move slots under lock-free readers.
  static constexpr unsigned kSlotBits = 14;
  static constexpr std::size_t kSlots = std::size_t{1} << kSlotBits;

  // Under the host mutex. False if the table is full. `key` is not live
  // already: keys are records fresh from the allocator.
  bool insert(const void* key, Record* record) {
    std::size_t free_slot = kSlots;
    for (std::size_t probe = 0; probe < kSlots; ++probe) {
      const std::size_t i = (home(key) + probe) & (kSlots - 1);
      const void* k = slots_[i].key.load(std::memory_order_relaxed);
      if (k == tombstone() && free_slot == kSlots) free_slot = i;
      if (k == nullptr) {
        if (free_slot == kSlots) free_slot = i;
        break;
      }
    }
    if (free_slot == kSlots) return false;
    // The record first, then the key with release: a reader that sees the
    // key sees the record it names.
    slots_[free_slot].record.store(record, std::memory_order_relaxed);
    slots_[free_slot].key.store(key, std::memory_order_release);
    return true;
  }

  // Under the host mutex. The slot becomes a tombstone, so that lookups of
  // keys placed after it still probe past it.
  void erase(const void* key) {
    for (std::size_t probe = 0; probe < kSlots; ++probe) {
      const std::size_t i = (home(key) + probe) & (kSlots - 1);
      const void* k = slots_[i].key.load(std::memory_order_relaxed);
      if (k == nullptr) return;
      if (k == key) {
        slots_[i].key.store(tombstone(), std::memory_order_release);
        return;
      }
    }
  }

  // Any thread, no lock. Null if `key` is not a live object.
  Record* find(const void* key) const {
    if (key == nullptr) return nullptr;
    for (std::size_t probe = 0; probe < kSlots; ++probe) {
      const std::size_t i = (home(key) + probe) & (kSlots - 1);
      const void* k = slots_[i].key.load(std::memory_order_acquire);
      if (k == nullptr) return nullptr;
      if (k == key) return slots_[i].record.load(std::memory_order_relaxed);
    }
    return nullptr;
  }

 private:
  struct Slot {
    std::atomic<const void*> key{nullptr};  // null: never used; tombstone(): erased
    std::atomic<Record*> record{nullptr};
  };

  static const void* tombstone() {
    static const char marker = 0;
    return &marker;
  }

  // Records come from the allocator, 16-byte aligned: drop the low bits and
  // spread the rest over the slot bits (Fibonacci hashing).
  static std::size_t home(const void* key) {
    const std::uint64_t bits = reinterpret_cast<std::uintptr_t>(key) >> 4;
    return static_cast<std::size_t>((bits * UINT64_C(0x9E3779B97F4A7C15)) >> (64 - kSlotBits));
  }

  static_assert(std::atomic<const void*>::is_always_lock_free);
  std::array<Slot, kSlots> slots_{};
};

}  // namespace qz::host::detail
