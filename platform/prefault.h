// Making the pages of a mapped view resident and writable ahead of use, so
// that a real-time thread writing them later takes no page fault.
#pragma once

#include <cstddef>

namespace qz::platform {

// Makes every page that [view, view + length) touches resident and mapped
// writable in this process, without changing a byte of it: other processes
// may be writing the same memory meanwhile. Locks nothing in memory and
// leaves the process's working-set limits alone, so the system may still
// page it out under pressure. Returns false if the pages could not be
// prepared (they are then faulted in on first use, as without this call).
bool prefault_writable(void* view, std::size_t length);

}  // namespace qz::platform
