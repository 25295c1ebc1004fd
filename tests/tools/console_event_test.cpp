// The console control handler on Windows: every event asks the program to
// stop; for a close, logoff or shutdown event, after which Windows ends the
// process as soon as the handler returns, it holds on until the program has
// written its files. (On POSIX the signals are tried on the real qzcapture.)
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tools/terminal.h"

namespace qz::consumer {
namespace {

// One test: the flags it drives are the process's own and are never reset.
TEST(ConsoleEventTest, CtrlCOnlyAsksToStopWhileACloseWaitsForTheFilesToBeWritten) {
  ASSERT_FALSE(interrupted());
  EXPECT_EQ(handle_console_event(CTRL_C_EVENT), TRUE) << "returns at once: the program goes on to finish";
  EXPECT_TRUE(interrupted());

  std::atomic<bool> returned{false};
  std::thread system_thread([&] {
    handle_console_event(CTRL_CLOSE_EVENT);
    returned.store(true);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(returned.load()) << "the handler returned before the files were written";
  interrupt_handled();
  system_thread.join();
  EXPECT_TRUE(returned.load());
  EXPECT_EQ(handle_console_event(CTRL_SHUTDOWN_EVENT), TRUE) << "once written, nothing more to wait for";
}

}  // namespace
}  // namespace qz::consumer
