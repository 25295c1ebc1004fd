// A second process for the platform tests: opens a section by name and reads
// or writes one 64-bit word of it, or prints the tick.
//   section_probe read NAME SIZE OFFSET        prints the word in decimal
//   section_probe write NAME SIZE OFFSET VALUE
//   section_probe tick                         prints the tick in ms
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/clock.h"
#include "platform/section.h"

namespace {
std::uint64_t number(const char* text) { return std::strtoull(text, nullptr, 0); }
}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "tick") == 0) {
    std::printf("%llu\n", static_cast<unsigned long long>(qz::platform::tick_ms()));
    return 0;
  }
  const bool read = argc == 5 && std::strcmp(argv[1], "read") == 0;
  const bool write = argc == 6 && std::strcmp(argv[1], "write") == 0;
  if (!read && !write) return 2;
  const auto size = static_cast<std::size_t>(number(argv[3]));
  const auto offset = static_cast<std::size_t>(number(argv[4]));
  qz::platform::Section* section = qz::platform::section_open(argv[2], size);
  if (section == nullptr) return 3;
  void* view = qz::platform::section_map(section, size);
  if (view == nullptr) return 4;
  auto* word = reinterpret_cast<std::atomic<std::uint64_t>*>(static_cast<unsigned char*>(view) + offset);
  if (read) std::printf("%llu\n", static_cast<unsigned long long>(word->load()));
  else word->store(number(argv[5]));
  qz::platform::section_unmap(view, size);
  qz::platform::section_close(section);
  return 0;
}
