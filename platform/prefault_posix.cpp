#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/prefault.h"
#include "platform/prefault_touch.h"

// Linux 5.14 added MADV_POPULATE_WRITE; older C library headers lack the
// name, and older kernels refuse the advice with EINVAL.
#if defined(__linux__) && !defined(MADV_POPULATE_WRITE)
#define MADV_POPULATE_WRITE 23
#endif

namespace qz::platform {

bool prefault_writable(void* view, std::size_t length) {
  if (view == nullptr || length == 0) return true;
  const long page = sysconf(_SC_PAGESIZE);
  if (page <= 0) return false;
  const auto page_size = static_cast<std::size_t>(page);
#if defined(MADV_POPULATE_WRITE)
  // The kernel faults every page in as a write would, but writes nothing.
  // The advice wants a page-aligned start; a view from section_map is one.
  const std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(view);
  const std::uintptr_t aligned = begin - begin % page_size;
  if (madvise(reinterpret_cast<void*>(aligned), length + (begin - aligned), MADV_POPULATE_WRITE) == 0) return true;
  if (errno != EINVAL) return false;
#endif
  detail::touch_pages_writable(view, length, page_size);
  return true;
}

}  // namespace qz::platform
