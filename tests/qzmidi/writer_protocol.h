// What the many-writers test and its writer processes (qzmidi_writer.cpp)
// agree on: how each message names the object and the send it came from, the
// port of each object, and a small start section that lets every writer
// create its objects first and then post at the same moment as the others.
#pragma once

#include <atomic>
#include <cstdint>

#include "bridge/midi_region.h"

namespace qz::midi::test {

inline constexpr char kStartSectionName[] = "Local\\QzMidiWritersStart";

// The start section: writers count themselves in once their objects exist,
// then wait for the test to give the word.
struct StartSection {
  std::atomic<std::uint64_t> ready;  // writers whose objects all exist
  std::atomic<std::uint64_t> go;     // 1: post now
};
inline constexpr std::size_t kStartSectionSize = sizeof(StartSection);

struct WriterShape {
  int writers;
  int threads;            // per writer
  int objects;            // per thread
  int messages;           // per object
};

// Every object of the run has an id below 16, carried as the channel of its
// note-on status; the message index travels in the two data bytes.
inline constexpr int kMaxObjects = 16;
inline constexpr int kMaxMessages = 1 << 14;
inline constexpr std::int32_t kNoteOn = 0x90;

constexpr int object_id(const WriterShape& shape, int writer, int thread, int object) {
  return (writer * shape.threads + thread) * shape.objects + object;
}
constexpr std::int32_t port_of(int id) { return id % kPorts + kFirstPort; }
constexpr std::int32_t status_of(int id) { return kNoteOn | id; }
constexpr std::int32_t data1_of(int index) { return index >> 7; }
constexpr std::int32_t data2_of(int index) { return index & 0x7F; }

struct Decoded {
  int id;
  int index;
};
constexpr Decoded decode(std::uint32_t message) {
  return Decoded{static_cast<int>(message_status(message) & 0x0F),
                 static_cast<int>((message_data1(message) << 7) | message_data2(message))};
}

}  // namespace qz::midi::test
