// One writer process of the many-writers stress run: loads the qzmidi
// plug-in file into the stand-in host, makes THREADS x OBJECTS objects, and
// once the control section says go, sends each object's messages from its
// thread until told to stop, holding back while the reader lags.
//
//   qzstress_midi_writer PLUGIN WRITER WRITERS THREADS OBJECTS SEED
//
// Exit status: 0 done, 2 bad arguments, 3 setup failed (plug-in, objects,
// sections, no start word in time).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "host/runner.h"
#include "tests/stress/stress_support.h"
#include "tests/stress/writers_control.h"

namespace {

using namespace qz::stress;
using namespace qz::midi::test;

constexpr auto kStartTimeout = std::chrono::seconds(120);
constexpr auto kPacingPause = std::chrono::microseconds(50);

// One message of object `id`: its status byte now and then (running status
// otherwise), the index in two data bytes, real-time bytes in between.
void send_message(void* object, int id, std::uint32_t index, Random& random) {
  if (index == 0 || random.chance(1, 32)) qz::host::send_int(object, status_of(id));
  qz::host::send_int(object, data1_of(static_cast<int>(index)));
  if (random.chance(1, 8)) qz::host::send_int(object, static_cast<t_atom_long>(0xF8 + random.below(8)));
  qz::host::send_int(object, data2_of(static_cast<int>(index)));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) return kExitBadArguments;
  const int writer = std::atoi(argv[2]);
  const WriterShape shape{std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]), 0};
  const std::uint64_t seed = std::strtoull(argv[6], nullptr, 0);
  if (shape.writers * shape.threads * shape.objects > kMaxObjects || writer < 0 || writer >= shape.writers ||
      shape.threads < 1 || shape.objects < 1)
    return kExitBadArguments;

  std::string error;
  if (!qz::host::load_plugin(argv[1], &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return kExitSetupFailed;
  }
  std::vector<std::vector<void*>> objects(static_cast<std::size_t>(shape.threads));  // [thread][object]
  for (int t = 0; t < shape.threads; ++t) {
    for (int o = 0; o < shape.objects; ++o) {
      void* x = qz::host::create_object("qzmidi", port_of(object_id(shape, writer, t, o)));
      if (x == nullptr) return kExitSetupFailed;
      objects[static_cast<std::size_t>(t)].push_back(x);
    }
  }
  Mapped<WritersControl> control(kWritersControlName, kWritersControlSize);
  Mapped<qz::midi::MidiHeader> midi(qz::midi::kSectionName, qz::midi::kSectionSize, sizeof(qz::midi::MidiHeader));
  if (!control.ok() || !midi.ok()) return kExitSetupFailed;

  control->ready.fetch_add(1);
  const auto give_up = std::chrono::steady_clock::now() + kStartTimeout;
  while (control->go.load() == 0) {
    if (std::chrono::steady_clock::now() > give_up) return kExitSetupFailed;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  std::vector<std::thread> threads;
  for (int t = 0; t < shape.threads; ++t) {
    threads.emplace_back([&, t] {
      Random random(seed + static_cast<std::uint64_t>(object_id(shape, writer, t, 0)));
      const auto& mine = objects[static_cast<std::size_t>(t)];
      for (std::uint32_t i = 0; control->stop.load() == 0; i = (i + 1) % kIndexModulus) {
        while (midi->next_sequence.load() - control->reader_next.load() >= kMaxReaderLag &&
               control->stop.load() == 0)
          std::this_thread::sleep_for(kPacingPause);
        for (int o = 0; o < shape.objects; ++o) {
          const int id = object_id(shape, writer, t, o);
          send_message(mine[static_cast<std::size_t>(o)], id, i, random);
          control->sent[id].fetch_add(1);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& row : objects)
    for (void* x : row) qz::host::free_object(x);
  return kExitPassed;
}
