#include "tools/region_fault.h"

#if !defined(_WIN32)
#include <signal.h>

namespace qz::consumer::region_fault_detail {

sigjmp_buf* volatile jump_target = nullptr;

namespace {

void on_bus_error(int signal_number) {
  if (jump_target != nullptr) siglongjmp(*jump_target, 1);
  // Not inside a read: the fault is not ours to survive. Back to the
  // default action, which the faulting access raises again on return.
  ::signal(signal_number, SIG_DFL);
}

}  // namespace

void install_handler() {
  static const bool installed = [] {
    struct sigaction action {};
    action.sa_handler = on_bus_error;
    sigemptyset(&action.sa_mask);
    return sigaction(SIGBUS, &action, nullptr) == 0;
  }();
  (void)installed;
}

}  // namespace qz::consumer::region_fault_detail
#endif
