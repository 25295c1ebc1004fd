// One owner process of the owner kill loop: loads the qzmain~ plug-in file
// into the stand-in host, makes one instance and feeds it blocks until it is
// killed (or asked to end with SIGTERM, when it frees the instance). Frames
// are stamped as tests/qzmain/tap_threads.h says (left: the id, right: the
// instance's running frame count), so that a monitor of the ring can tell
// who wrote what.
//
//   qzstress_owner PLUGIN ID BLOCK PACED
//
// PACED 1: one block about every millisecond, as an audio thread runs it;
// 0: blocks back to back (large blocks keep the instance inside perform,
// between its owner check and its publication, most of the time).
// Exit status: 0 ended by SIGTERM, 2 bad arguments, 3 setup failed.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bridge/audio_region.h"
#include "host/runner.h"
#include "tests/qzmain/tap_threads.h"
#include "tests/stress/stress_support.h"

namespace {

volatile std::sig_atomic_t ending = 0;
void end_on_signal(int) { ending = 1; }

}  // namespace

int main(int argc, char** argv) {
  using qz::audio::test::kStampModulus;
  if (argc != 5) return qz::stress::kExitBadArguments;
  const int id = std::atoi(argv[2]);
  const long block = std::atol(argv[3]);
  const bool paced = std::atoi(argv[4]) != 0;
  if (id < 1 || block < 1 || static_cast<std::uint64_t>(block) > qz::audio::kRingFrames)
    return qz::stress::kExitBadArguments;
  std::signal(SIGTERM, end_on_signal);

  std::string error;
  if (!qz::host::load_plugin(argv[1], &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return qz::stress::kExitSetupFailed;
  }
  void* tap = qz::host::create_object("qzmain~");
  if (tap == nullptr || !qz::host::dsp(tap, qz::audio::test::kSampleRate, block)) return qz::stress::kExitSetupFailed;

  const auto frames = static_cast<std::size_t>(block);
  std::vector<double> left(frames, static_cast<double>(id));
  std::vector<double> right(frames);
  double* ins[2] = {left.data(), right.data()};
  std::uint32_t count = 0;
  while (ending == 0) {
    for (std::size_t k = 0; k < frames; ++k)
      right[k] = static_cast<double>((count + static_cast<std::uint32_t>(k)) % kStampModulus);
    count = static_cast<std::uint32_t>((count + frames) % kStampModulus);
    qz::host::perform(tap, ins, 2, block);
    if (paced) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  qz::host::free_object(tap);
  return qz::stress::kExitPassed;
}
