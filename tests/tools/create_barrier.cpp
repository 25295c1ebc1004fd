// Preloaded into two programs that create the same file, to make them meet
// right before the create: the first time a process creates a file whose
// name ends in ".wav" (by open, openat or fopen for writing), it leaves a
// mark in QZ_CREATE_BARRIER_DIR and waits until QZ_CREATE_BARRIER_PARTIES
// marks are there (10 s at most), then creates. Each party has then made
// whatever check it makes before creating, so the creates race as closely
// as the system lets them. Natively, for the tests only.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

bool met = false;

bool is_wav(const char* path) {
  const std::size_t n = std::strlen(path);
  return n >= 4 && std::strcmp(path + n - 4, ".wav") == 0;
}

int marks_in(const char* dir) {
  int n = 0;
  if (DIR* d = opendir(dir)) {
    while (const dirent* e = readdir(d)) n += std::strncmp(e->d_name, "mark.", 5) == 0 ? 1 : 0;
    closedir(d);
  }
  return n;
}

using OpenAt = int (*)(int, const char*, int, ...);

void meet(const char* path, bool creates) {
  const char* dir = std::getenv("QZ_CREATE_BARRIER_DIR");
  if (met || !creates || dir == nullptr || !is_wav(path)) return;
  met = true;
  const char* parties_text = std::getenv("QZ_CREATE_BARRIER_PARTIES");
  const int parties = parties_text != nullptr ? std::atoi(parties_text) : 2;
  const std::string mark = std::string(dir) + "/mark." + std::to_string(getpid());
  static const auto real_openat = reinterpret_cast<OpenAt>(dlsym(RTLD_NEXT, "openat"));
  const int fd = real_openat(AT_FDCWD, mark.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) close(fd);
  for (int waited_ms = 0; marks_in(dir) < parties && waited_ms < 10000; ++waited_ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

template <typename F>
F next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

bool writes(const char* mode) { return mode != nullptr && (mode[0] == 'w' || mode[0] == 'a'); }

}  // namespace

extern "C" {

// The tools call open() and fopen() (no large-file variants on a 64-bit
// system); openat() is there for a libc that opens through it.
int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = (flags & O_CREAT) != 0 ? static_cast<mode_t>(va_arg(args, int)) : 0;
  va_end(args);
  meet(path, (flags & O_CREAT) != 0);
  static const auto real = next<int (*)(const char*, int, ...)>("open");
  return real(path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = (flags & O_CREAT) != 0 ? static_cast<mode_t>(va_arg(args, int)) : 0;
  va_end(args);
  meet(path, (flags & O_CREAT) != 0);
  static const auto real = next<OpenAt>("openat");
  return real(dir, path, flags, mode);
}

std::FILE* fopen(const char* path, const char* mode) {
  meet(path, writes(mode));
  static const auto real = next<std::FILE* (*)(const char*, const char*)>("fopen");
  return real(path, mode);
}

}  // extern "C"
