#include <windows.h>

#include "platform/prefault.h"
#include "platform/prefault_touch.h"

namespace qz::platform {

// Windows maps the pages of a section view on first access; touching each
// one for writing now takes those faults here rather than on the audio
// thread. The working-set limits are left as they are.
bool prefault_writable(void* view, std::size_t length) {
  if (view == nullptr || length == 0) return true;
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  if (info.dwPageSize == 0) return false;
  detail::touch_pages_writable(view, length, info.dwPageSize);
  return true;
}

}  // namespace qz::platform
