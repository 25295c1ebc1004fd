#include "tools/terminal.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace qz::consumer {
namespace {
// Lock-free, so that setting them from a signal handler is allowed.
std::atomic<bool> g_interrupted{false};
std::atomic<bool> g_handled{false};
static_assert(std::atomic<bool>::is_always_lock_free);

#if defined(_WIN32)
// Windows gives a handler of a close event 5 s before it ends the process
// (logoff and shutdown give about as long): wait a little less.
constexpr auto kCloseGrace = std::chrono::milliseconds(4500);
constexpr auto kHandledPoll = std::chrono::milliseconds(10);

BOOL WINAPI on_console_event(DWORD event) { return handle_console_event(event); }
#else
extern "C" void on_interrupt(int) { g_interrupted.store(true); }
#endif
}  // namespace

bool is_terminal(std::FILE* stream) {
#if defined(_WIN32)
  return _isatty(_fileno(stream)) != 0;
#else
  return isatty(fileno(stream)) != 0;
#endif
}

#if defined(_WIN32)
int handle_console_event(unsigned long event) {
  g_interrupted.store(true);
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    // The handler runs on a thread of its own; the program's loop sees the
    // flag and closes its files while this one holds the process alive.
    const auto give_up = std::chrono::steady_clock::now() + kCloseGrace;
    while (!g_handled.load() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(kHandledPoll);
  }
  return TRUE;
}

void catch_interrupt() { SetConsoleCtrlHandler(on_console_event, TRUE); }
#else
void catch_interrupt() {
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) std::signal(signal_number, on_interrupt);
}
#endif

bool interrupted() { return g_interrupted.load(); }
void interrupt_handled() { g_handled.store(true); }

}  // namespace qz::consumer
