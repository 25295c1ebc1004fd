// Loads the reader library, opens and closes a regions handle (which puts
// the library's SIGBUS guard in place), unloads the library, then touches a
// page past the end of a truncated object of its own: that SIGBUS must end
// the process as a SIGBUS does, not run a handler whose code is gone (the
// jump into unmapped memory would end it by SIGSEGV).
//
//   unload_probe LIBRARY      exits by SIGBUS; 2 when a step before fails
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bridge/audio_region.h"
#include "bridge/midi_region.h"
#include "platform/section.h"
#include "quazelle/reader.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string session = "unload-probe-" + std::to_string(getpid());
  if (std::getenv("QZ_SESSION") == nullptr) setenv("QZ_SESSION", session.c_str(), 1);
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(stderr, "unload_probe: %s\n", dlerror());
    return 2;
  }
  using Open = qzr_status (*)(qzr_open_mode, qzr_regions**, char*, size_t);
  using Close = void (*)(qzr_regions*);
  const auto open = reinterpret_cast<Open>(dlsym(library, "qzr_regions_open"));
  const auto close_regions = reinterpret_cast<Close>(dlsym(library, "qzr_regions_close"));
  qzr_regions* regions = nullptr;
  if (open == nullptr || close_regions == nullptr || open(QZR_CREATE_OR_OPEN, &regions, nullptr, 0) != QZR_OK) return 2;
  close_regions(regions);
  qz::platform::section_remove(qz::audio::kSectionName);
  qz::platform::section_remove(qz::midi::kSectionName);
  dlclose(library);

  const std::string name = "/" + session + "-own";
  const int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  if (fd < 0 || ftruncate(fd, 2 * 4096) != 0) return 2;
  auto* view = static_cast<volatile char*>(mmap(nullptr, 2 * 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  shm_unlink(name.c_str());
  if (view == MAP_FAILED || ftruncate(fd, 0) != 0) return 2;
  view[4096] = 1;
  return 0;
}
