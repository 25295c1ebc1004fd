// The portable way to fault a page in for writing without changing it: one
// atomic read-modify-write of a byte of the page that adds no bit. A plain
// read and write back would race with a writer in another process and could
// undo its store; the atomic OR of zero cannot.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace qz::platform::detail {

inline void touch_pages_writable(void* view, std::size_t length, std::size_t page_size) {
  auto* const first = static_cast<unsigned char*>(view);
  const std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(first);
  for (std::size_t offset = 0; offset < length;) {
    std::atomic_ref<unsigned char>(first[offset]).fetch_or(0, std::memory_order_relaxed);
    // On to the first byte of the next page.
    offset += page_size - ((begin + offset) % page_size);
  }
}

}  // namespace qz::platform::detail
