// Surviving a region that another process truncates under qzcapture's views.
//
// On POSIX a process of the same user can truncate a region's shared-memory
// object; a page of the view past the object's new end then raises SIGBUS
// when touched, which would end qzcapture before it closes its files. The
// size is checked before each turn (Regions::intact), but a truncation can
// still land between the check and the read, so each read of a region runs
// inside survive_region_fault: a SIGBUS there jumps back out of the read,
// and the capture ends as for any other bad region. Windows sections cannot
// shrink; there the read simply runs.
#pragma once

#if !defined(_WIN32)
#include <setjmp.h>
#endif

namespace qz::consumer {

#if defined(_WIN32)

template <typename Read>
bool survive_region_fault(Read&& read) {
  read();
  return true;
}

#else

namespace region_fault_detail {
// Where a SIGBUS jumps to while a read runs; null outside reads, where the
// signal keeps its default action.
extern sigjmp_buf* volatile jump_target;
void install_handler();
}  // namespace region_fault_detail

// Runs `read`, which must only touch the mapped regions and own nothing that
// needs destroying (a fault leaves it by a jump); false when it faulted.
template <typename Read>
bool survive_region_fault(Read&& read) {
  region_fault_detail::install_handler();
  sigjmp_buf jump;
  sigjmp_buf* const outer = region_fault_detail::jump_target;
  if (sigsetjmp(jump, 1) != 0) {
    region_fault_detail::jump_target = outer;
    return false;
  }
  region_fault_detail::jump_target = &jump;
  read();
  region_fault_detail::jump_target = outer;
  return true;
}

#endif

}  // namespace qz::consumer
