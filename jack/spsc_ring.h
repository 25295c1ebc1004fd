// A bounded single-producer single-consumer ring of trivially copyable
// items, lock-free and wait-free on both sides: the hand-over between
// qzjack's reader thread and the JACK process callback.
//
// Each side owns one index and only reads the other's. The indices count
// items ever pushed and popped (64 bits never wrap), so "full" and "empty"
// need no spare slot: readable = write - read, free = capacity - readable.
//
// Memory order: the producer stores the items, then publishes its index with
// a release store; the consumer's acquire load of that index makes the items
// visible before it copies them. Symmetrically the consumer releases its
// index after copying, so the producer, which acquires it, never overwrites
// a slot still being read.
//
// Each index sits on a cache line of its own, beside the side's cached copy
// of the other index: a side reloads the shared index (a cache miss when the
// other side has written it) only when its copy says the ring is full or
// empty, so that a steady stream costs one shared-line transfer per burst,
// not per item.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace qz::jack {

template <typename T, std::size_t Capacity>
class SpscRing {
  static_assert(std::is_trivially_copyable_v<T>);
  static_assert(Capacity >= 2 && (Capacity & (Capacity - 1)) == 0, "the capacity is a power of two");
  static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

 public:
  static constexpr std::size_t kCapacity = Capacity;

  // Producer side. ---------------------------------------------------------

  // How many items push may take now (at least: the consumer may free more
  // meanwhile).
  std::size_t writable() {
    producer_read_cache_ = read_.load(std::memory_order_acquire);
    return Capacity - static_cast<std::size_t>(write_.load(std::memory_order_relaxed) - producer_read_cache_);
  }

  // Copies as many of items[0 .. n) as fit; returns how many.
  std::size_t push(const T* items, std::size_t n) {
    const std::uint64_t w = write_.load(std::memory_order_relaxed);
    if (Capacity - (w - producer_read_cache_) < n) producer_read_cache_ = read_.load(std::memory_order_acquire);
    const std::size_t count = std::min(n, Capacity - static_cast<std::size_t>(w - producer_read_cache_));
    copy_in(w, items, count);
    write_.store(w + count, std::memory_order_release);
    return count;
  }

  bool push(const T& item) { return push(&item, 1) == 1; }

  // Consumer side. ---------------------------------------------------------

  // How many items pop may return now (at least: the producer may add more
  // meanwhile).
  std::size_t readable() {
    consumer_write_cache_ = write_.load(std::memory_order_acquire);
    return static_cast<std::size_t>(consumer_write_cache_ - read_.load(std::memory_order_relaxed));
  }

  // Copies up to n of the oldest items into out; returns how many.
  std::size_t pop(T* out, std::size_t n) {
    const std::uint64_t r = read_.load(std::memory_order_relaxed);
    if (consumer_write_cache_ - r < n) consumer_write_cache_ = write_.load(std::memory_order_acquire);
    const std::size_t count = std::min(n, static_cast<std::size_t>(consumer_write_cache_ - r));
    copy_out(r, out, count);
    read_.store(r + count, std::memory_order_release);
    return count;
  }

  // The oldest item, left in place (null when empty): the consumer decides
  // from it whether to take it now.
  const T* front() {
    const std::uint64_t r = read_.load(std::memory_order_relaxed);
    if (consumer_write_cache_ == r) consumer_write_cache_ = write_.load(std::memory_order_acquire);
    if (consumer_write_cache_ == r) return nullptr;
    return &slots_[read_.load(std::memory_order_relaxed) & kMask];
  }

  void drop_front() { read_.store(read_.load(std::memory_order_relaxed) + 1, std::memory_order_release); }

  // Drops everything published so far.
  void drop_all() {
    consumer_write_cache_ = write_.load(std::memory_order_acquire);
    read_.store(consumer_write_cache_, std::memory_order_release);
  }

 private:
  static constexpr std::uint64_t kMask = Capacity - 1;

  void copy_in(std::uint64_t at, const T* items, std::size_t count) {
    const std::size_t first = static_cast<std::size_t>(at & kMask);
    const std::size_t head = std::min(count, Capacity - first);
    std::copy_n(items, head, slots_ + first);
    std::copy_n(items + head, count - head, slots_);
  }
  void copy_out(std::uint64_t at, T* out, std::size_t count) const {
    const std::size_t first = static_cast<std::size_t>(at & kMask);
    const std::size_t head = std::min(count, Capacity - first);
    std::copy_n(slots_ + first, head, out);
    std::copy_n(slots_, count - head, out + head);
  }

  // The producer's line: its index and its last look at the consumer's.
  alignas(64) std::atomic<std::uint64_t> write_{0};
  std::uint64_t producer_read_cache_ = 0;
  // The consumer's line.
  alignas(64) std::atomic<std::uint64_t> read_{0};
  std::uint64_t consumer_write_cache_ = 0;
  alignas(64) T slots_[Capacity]{};
};

}  // namespace qz::jack
