// A qzmidi process for the hostile-region run: loads the plug-in file, makes
// an object on every port and sends them random values (mostly MIDI bytes)
// until SIGTERM, when it frees them and ends.
//
//   qzstress_midi_feeder PLUGIN SEED
//
// Exit status: 0 ended by SIGTERM, 2 bad arguments, 3 setup failed.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bridge/midi_region.h"
#include "host/runner.h"
#include "tests/stress/stress_support.h"

namespace {
volatile std::sig_atomic_t ending = 0;
void end_on_signal(int) { ending = 1; }
constexpr int kValuesBetweenPauses = 256;
}  // namespace

int main(int argc, char** argv) {
  using namespace qz::stress;
  if (argc != 3) return kExitBadArguments;
  std::signal(SIGTERM, end_on_signal);
  Random random(std::strtoull(argv[2], nullptr, 0));
  std::string error;
  if (!qz::host::load_plugin(argv[1], &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return kExitSetupFailed;
  }
  std::vector<void*> objects;
  for (int port = qz::midi::kFirstPort; port <= qz::midi::kLastPort; ++port) {
    objects.push_back(qz::host::create_object("qzmidi", port));
    if (objects.back() == nullptr) return kExitSetupFailed;
  }
  while (ending == 0) {
    for (int i = 0; i < kValuesBetweenPauses; ++i) {
      const auto value = random.chance(1, 16) ? static_cast<t_atom_long>(random.next())
                                              : static_cast<t_atom_long>(random.below(0x100));
      qz::host::send_int(objects[random.below(objects.size())], value);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  for (void* x : objects) qz::host::free_object(x);
  return kExitPassed;
}
