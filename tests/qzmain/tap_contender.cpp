// The second process of the contention test: qzmain~ instances run by
// threads of their own (tap_threads.h) that first write, then stop getting
// blocks while staying alive, as a process whose audio has stalled, and at
// last are freed.
//
//   qzmain_tap_contender PLUGIN FIRST_ID COUNT RUN_MS STALL_MS
//
// Prints "freed" when done. Exit status: 0 done, 2 bad arguments, 3 plug-in
// not loaded, 4 an instance was not made.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "host/runner.h"
#include "tests/qzmain/tap_threads.h"

int main(int argc, char** argv) {
  if (argc != 6) return 2;
  const int first_id = std::atoi(argv[2]);
  const int count = std::atoi(argv[3]);
  const int run_ms = std::atoi(argv[4]);
  const int stall_ms = std::atoi(argv[5]);
  if (first_id < 1 || count < 1 || run_ms < 0 || stall_ms < 0) return 2;

  std::string error;
  if (!qz::host::load_plugin(argv[1], &error)) {
    std::printf("%s\n", error.c_str());
    return 3;
  }
  qz::audio::test::TapThreads taps(first_id, count);
  if (!taps.created()) return 4;
  taps.start();
  std::this_thread::sleep_for(std::chrono::milliseconds(run_ms));
  taps.pause_all();
  std::this_thread::sleep_for(std::chrono::milliseconds(stall_ms));
  taps.free_all();
  std::printf("freed\n");
  return 0;
}
