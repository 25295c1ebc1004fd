// Many writers at once: several processes (qzmidi_writer), each loading the
// plug-in file and posting from several threads through objects on different
// ports, into one MIDI region while capture is open. Afterwards every event
// must be there exactly once, whole, in its own slot.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bridge/audio_region.h"
#include "bridge/midi_region.h"
#include "host/runner.h"
#include "platform/clock.h"
#include "platform/section.h"
#include "tests/qzmidi/midi_events.h"
#include "tests/qzmidi/writer_protocol.h"
#include "tests/support/process.h"

namespace {

using namespace qz::midi::test;

constexpr std::uint64_t kToken = 0x5EED'0000'1234'0001;
constexpr auto kReadyTimeout = std::chrono::seconds(120);

template <typename T>
struct Mapped {
  Mapped(const char* name, std::size_t section_size, std::size_t length) : length_(length) {
    section_ = qz::platform::section_open(name, section_size);
    view = static_cast<T*>(qz::platform::section_map(section_, length));
  }
  ~Mapped() {
    qz::platform::section_unmap(view, length_);
    qz::platform::section_close(section_);
  }
  Mapped(const Mapped&) = delete;
  Mapped& operator=(const Mapped&) = delete;
  T* view = nullptr;

 private:
  std::size_t length_;
  qz::platform::Section* section_ = nullptr;
};

// The start section is this test's own: it goes when the test does, passed
// or failed (the regions go with the test process's session).
struct RemovedAtEnd {
  const char* name;
  ~RemovedAtEnd() { qz::platform::section_remove(name); }
};

void run_writers(const WriterShape& shape) {
  qz::platform::section_remove(qz::midi::kSectionName);
  qz::platform::section_remove(kStartSectionName);
  const RemovedAtEnd start_section{kStartSectionName};
  Mapped<qz::audio::AudioHeader> audio(qz::audio::kSectionName, qz::audio::kSectionSize, qz::audio::kMidiHeaderPrefix);
  Mapped<qz::midi::MidiRegion> midi(qz::midi::kSectionName, qz::midi::kSectionSize, qz::midi::kSectionSize);
  Mapped<StartSection> start(kStartSectionName, kStartSectionSize, kStartSectionSize);
  ASSERT_NE(audio.view, nullptr);
  ASSERT_NE(midi.view, nullptr);
  ASSERT_NE(start.view, nullptr);
  start.view->ready.store(0);
  start.view->go.store(0);

  // Capture open for one accepted owner, with a deadline further ahead than
  // audio would take: MIDI posts all the same.
  audio.view->owner_token.store(kToken);
  audio.view->write_index.store(0);
  midi.view->header.accepted_owner.store(kToken);
  audio.view->capture_deadline.store(qz::platform::tick_ms() + 600'000);

  const std::string plugin = qz::test::sibling_file(qz::host::plugin_file_name("qzmidi"));
  std::vector<std::unique_ptr<qz::test::ChildProcess>> writers;
  for (int w = 0; w < shape.writers; ++w) {
    writers.push_back(std::make_unique<qz::test::ChildProcess>(
        qz::test::sibling_program("qzmidi_writer"),
        std::vector<std::string>{plugin, std::to_string(w), std::to_string(shape.writers),
                                 std::to_string(shape.threads), std::to_string(shape.objects),
                                 std::to_string(shape.messages)}));
    ASSERT_TRUE(writers.back()->started());
  }

  // Every object of every writer exists: each port counts its objects.
  const auto give_up = std::chrono::steady_clock::now() + kReadyTimeout;
  while (start.view->ready.load() < static_cast<std::uint64_t>(shape.writers) &&
         std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ(start.view->ready.load(), static_cast<std::uint64_t>(shape.writers));
  const int objects = shape.writers * shape.threads * shape.objects;
  for (int port = 1; port <= qz::midi::kPorts; ++port) {
    int expected = 0;
    for (int id = 0; id < objects; ++id) expected += port_of(id) == port ? 1 : 0;
    EXPECT_EQ(midi.view->header.port_count[port - 1].load(), expected) << "port " << port;
  }

  // An event as its writer made it: owner, note-on of a known object on that
  // object's port, an index it sends.
  auto whole = [&](const SlotFields& slot) {
    const Decoded d = decode(slot.message);
    return slot.owner == kToken && (qz::midi::message_status(slot.message) & 0xF0) == kNoteOn && d.id < objects &&
           d.index < shape.messages &&
           qz::midi::message_port(slot.message) == static_cast<std::uint32_t>(port_of(d.id));
  };

  // Go, and keep the audio stream moving while they post. Meanwhile a reader
  // takes every event in sequence order as soon as its commit word calls it
  // complete, as the consumer does: commit word s + 1 before and after its
  // fields. The ring holds every event of the run, so the reader may fall
  // behind the writers but loses nothing, and must read them all.
  const std::uint64_t total = static_cast<std::uint64_t>(objects) * static_cast<std::uint64_t>(shape.messages);
  ASSERT_LE(total, qz::midi::kRingSlots);
  start.view->go.store(1);
  std::atomic<bool> writing{true};
  std::thread audio_clock([&] {
    while (writing.load()) audio.view->write_index.fetch_add(1);
  });
  std::uint64_t complete_reads = 0;
  std::uint64_t torn_reads = 0;
  std::thread reader([&] {
    const auto reader_gives_up = std::chrono::steady_clock::now() + kReadyTimeout;
    for (std::uint64_t s = 0; s < total; ++s) {
      for (;;) {
        const SlotFields slot = read_slot(*midi.view, s);
        if (slot.commit == s + 1 && midi.view->ring[s & qz::midi::kRingMask].commit.load() == s + 1) {
          ++complete_reads;
          if (!whole(slot) || slot.position > audio.view->write_index.load()) ++torn_reads;
          break;
        }
        if (std::chrono::steady_clock::now() > reader_gives_up) return;
        std::this_thread::yield();
      }
    }
  });
  for (auto& writer : writers) {
    const qz::test::ProcessResult result = writer->wait();
    EXPECT_EQ(result.exit_code, 0) << result.output;
  }
  reader.join();
  writing = false;
  audio_clock.join();
  EXPECT_EQ(complete_reads, total) << "events the reader found complete";
  EXPECT_EQ(torn_reads, 0u) << "of " << complete_reads << " events read";
  const std::uint64_t last_position = audio.view->write_index.load();

  ASSERT_EQ(midi.view->header.next_sequence.load(), total);
  std::vector<std::vector<char>> seen(static_cast<std::size_t>(objects),
                                      std::vector<char>(static_cast<std::size_t>(shape.messages), 0));
  std::vector<std::uint64_t> last_seen_position(static_cast<std::size_t>(objects), 0);
  int faults = 0;
  for (std::uint64_t s = 0; s < total && faults < 20; ++s) {
    const SlotFields slot = read_slot(*midi.view, s);
    const Decoded d = decode(slot.message);
    if (slot.commit != s + 1 || slot.position > last_position || !whole(slot)) {
      ADD_FAILURE() << "event " << s << ": commit " << slot.commit << ", owner " << slot.owner << ", message "
                    << std::hex << slot.message;
      ++faults;
      continue;
    }
    char& seen_here = seen[static_cast<std::size_t>(d.id)][static_cast<std::size_t>(d.index)];
    EXPECT_EQ(seen_here, 0) << "object " << d.id << " message " << d.index << " posted twice";
    seen_here = 1;
    // One object's messages are posted in order: their positions never go back.
    auto& previous = last_seen_position[static_cast<std::size_t>(d.id)];
    EXPECT_GE(slot.position, previous);
    previous = slot.position;
  }
  int missing = 0;
  for (const auto& row : seen)
    for (char found : row) missing += found != 0 ? 0 : 1;
  EXPECT_EQ(missing, 0);
  for (int port = 1; port <= qz::midi::kPorts; ++port)
    EXPECT_EQ(midi.view->header.port_count[port - 1].load(), 0) << "port " << port;
  EXPECT_EQ(midi.view->header.reserved.load(), 0u);
}

TEST(ManyWriters, EveryEventOnceWholeInItsOwnSlot) {
  // Two processes of four threads with two objects each: sixteen objects,
  // two on every port.
  run_writers(WriterShape{2, 4, 2, 1500});
}

}  // namespace
