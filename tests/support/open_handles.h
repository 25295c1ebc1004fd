// What a test needs to see that an object gave back the platform handles it
// took: the count of this process's open descriptors, natively.
#pragma once

#if !defined(_WIN32)
#include <dirent.h>
#include <sys/resource.h>

#include <cstdio>
#include <string>

#include "platform/section.h"
#endif

namespace qz::test {

// Open file descriptors of this process; -1 where they are not counted
// (Windows, where the tests under Wine meet sections by other means).
inline int open_handle_count() {
#if defined(_WIN32)
  return -1;
#else
  DIR* fds = opendir("/proc/self/fd");
  if (fds == nullptr) return -1;
  int count = 0;
  while (readdir(fds) != nullptr) ++count;
  closedir(fds);
  return count;  // ".", ".." and the listing's own descriptor included, alike every time
#endif
}

// Bytes of this process's address space mapped from the named section
// (every view of it, each rounded to whole pages), from /proc/self/maps; -1
// where they are not counted (Windows).
inline long long mapped_section_bytes(const char* section_name) {
#if defined(_WIN32)
  (void)section_name;
  return -1;
#else
  const std::string object = "/dev/shm" + platform::section_posix_name(section_name);
  FILE* maps = std::fopen("/proc/self/maps", "r");
  if (maps == nullptr) return -1;
  long long total = 0;
  char line[4096];
  while (std::fgets(line, sizeof line, maps) != nullptr) {
    unsigned long long start = 0, end = 0;
    char path[4096] = "";
    if (std::sscanf(line, "%llx-%llx %*s %*s %*s %*s %4095s", &start, &end, path) >= 2 && object == path) {
      total += static_cast<long long>(end - start);
    }
  }
  std::fclose(maps);
  return total;
#endif
}

// Why new mappings cannot be made to fail in this build, or null when they
// can: the sanitizers' allocators map memory of their own on demand.
inline const char* mapping_failure_unavailable() {
#if defined(_WIN32)
  return "natively only";
#elif defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return "the sanitizers' allocators need new mappings of their own";
#else
  return nullptr;
#endif
}

#if !defined(_WIN32)
// While it lives, no new mapping larger than `headroom` bytes in all can be
// made in this process (its address space is capped a little above what it
// uses now): a section can be opened but not mapped.
class MappingsFail {
 public:
  explicit MappingsFail(rlim_t headroom = 1u << 20) {
    getrlimit(RLIMIT_AS, &saved_);
    rlimit capped = saved_;
    capped.rlim_cur = address_space_in_use() + headroom;
    ok_ = capped.rlim_cur > headroom && setrlimit(RLIMIT_AS, &capped) == 0;
  }
  ~MappingsFail() { setrlimit(RLIMIT_AS, &saved_); }
  MappingsFail(const MappingsFail&) = delete;
  MappingsFail& operator=(const MappingsFail&) = delete;
  bool ok() const { return ok_; }

 private:
  // VmSize of /proc/self/status, in bytes; 0 if it cannot be read.
  static rlim_t address_space_in_use() {
    FILE* status = std::fopen("/proc/self/status", "r");
    if (status == nullptr) return 0;
    char line[256];
    unsigned long long kib = 0;
    while (std::fgets(line, sizeof line, status) != nullptr)
      if (std::sscanf(line, "VmSize: %llu kB", &kib) == 1) break;
    std::fclose(status);
    return static_cast<rlim_t>(kib) * 1024u;
  }

  rlimit saved_{};
  bool ok_ = false;
};
#endif

}  // namespace qz::test
