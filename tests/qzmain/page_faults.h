// Counting the page faults that the calling thread takes (Linux), with the
// faults of sanitizer shadow memory kept out of the count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#if defined(__linux__)
#include <sys/resource.h>

#include <fstream>
#include <sstream>
#endif
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace qz::audio::test {

// Why the count cannot be taken in this build, or null if it can.
inline const char* page_fault_count_unavailable() {
#if !defined(__linux__)
  return "counts the calling thread's page faults with getrusage(RUSAGE_THREAD), a Linux call";
#elif defined(__SANITIZE_THREAD__)
  // ThreadSanitizer records every access in shadow memory and in the
  // thread's trace, both mapped on first use; only the very writes under
  // test would fault them in beforehand.
  return "ThreadSanitizer faults in its own shadow and trace pages on the writes under test";
#else
  return nullptr;
#endif
}

// Minor and major faults of the calling thread so far.
inline std::int64_t faults_of_this_thread() {
#if defined(__linux__)
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt + usage.ru_majflt;
#else
  return 0;
#endif
}

// AddressSanitizer checks each store against shadow memory that it maps
// lazily, so its first check in every shadow page faults: pages of the
// sanitizer, not of the memory under test. Reading the shadow of
// [begin, begin + length) takes those faults now. Nothing in other builds.
inline void fault_in_sanitizer_shadow(const void* begin, std::size_t length) {
#if defined(__SANITIZE_ADDRESS__)
  __asan_region_is_poisoned(const_cast<void*>(begin), length);
#else
  (void)begin;
  (void)length;
#endif
}

// The same for every mapping of this process whose file name ends in
// `name`: a view that another module made.
inline void fault_in_sanitizer_shadow_of_mappings(const std::string& name) {
#if defined(__linux__) && defined(__SANITIZE_ADDRESS__)
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.size() < name.size() || line.compare(line.size() - name.size(), name.size(), name) != 0) continue;
    std::uintptr_t begin = 0;
    std::uintptr_t end = 0;
    char dash = 0;
    std::istringstream(line) >> std::hex >> begin >> dash >> end;
    fault_in_sanitizer_shadow(reinterpret_cast<const void*>(begin), end - begin);
  }
#else
  (void)name;
#endif
}

}  // namespace qz::audio::test
