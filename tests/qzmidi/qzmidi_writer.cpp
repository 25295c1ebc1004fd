// One writer process of the many-writers test: loads the qzmidi plug-in file
// into the stand-in host, makes its objects, waits for the start word, then
// sends each object its messages from several threads at once.
//
//   qzmidi_writer PLUGIN WRITER WRITERS THREADS OBJECTS MESSAGES
//
// Exit status: 0 done, 2 bad arguments, 3 plug-in not loaded, 4 an object was
// not made, 5 no start section, 6 no start word in time.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "host/runner.h"
#include "platform/section.h"
#include "tests/qzmidi/writer_protocol.h"

namespace {

using namespace qz::midi::test;

constexpr auto kStartTimeout = std::chrono::seconds(120);
// Status bytes are mostly left to running status; now and then one is sent
// again, and a timing clock byte lands between two data bytes.
constexpr int kStatusEvery = 50;
constexpr int kClockEvery = 7;
constexpr t_atom_long kTimingClock = 0xF8;

void send_message(void* object, int id, int index) {
  if (index % kStatusEvery == 0) qz::host::send_int(object, status_of(id));
  qz::host::send_int(object, data1_of(index));
  if (index % kClockEvery == 0) qz::host::send_int(object, kTimingClock);
  qz::host::send_int(object, data2_of(index));
}

bool wait_for_start(StartSection& start) {
  const auto give_up = std::chrono::steady_clock::now() + kStartTimeout;
  while (start.go.load() == 0) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) return 2;
  const std::string plugin = argv[1];
  const int writer = std::atoi(argv[2]);
  const WriterShape shape{std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]), std::atoi(argv[6])};
  if (shape.writers * shape.threads * shape.objects > kMaxObjects || shape.messages > kMaxMessages ||
      writer < 0 || writer >= shape.writers || shape.threads < 1 || shape.objects < 1)
    return 2;

  std::string error;
  if (!qz::host::load_plugin(plugin, &error)) {
    std::printf("%s\n", error.c_str());
    return 3;
  }
  // objects[thread][object]
  std::vector<std::vector<void*>> objects(static_cast<std::size_t>(shape.threads));
  for (int t = 0; t < shape.threads; ++t) {
    for (int o = 0; o < shape.objects; ++o) {
      void* x = qz::host::create_object("qzmidi", port_of(object_id(shape, writer, t, o)));
      if (x == nullptr) return 4;
      objects[static_cast<std::size_t>(t)].push_back(x);
    }
  }

  qz::platform::Section* section = qz::platform::section_open(kStartSectionName, kStartSectionSize);
  auto* start = static_cast<StartSection*>(qz::platform::section_map(section, kStartSectionSize));
  if (start == nullptr) return 5;
  start->ready.fetch_add(1);
  const bool started = wait_for_start(*start);
  qz::platform::section_unmap(start, kStartSectionSize);
  qz::platform::section_close(section);
  if (!started) return 6;

  std::vector<std::thread> threads;
  for (int t = 0; t < shape.threads; ++t) {
    threads.emplace_back([&, t] {
      const auto& mine = objects[static_cast<std::size_t>(t)];
      for (int i = 0; i < shape.messages; ++i)
        for (int o = 0; o < shape.objects; ++o)
          send_message(mine[static_cast<std::size_t>(o)], object_id(shape, writer, t, o), i);
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& row : objects)
    for (void* x : row) qz::host::free_object(x);
  std::printf("writer %d sent %d messages\n", writer, shape.threads * shape.objects * shape.messages);
  return 0;
}
