// What the many-writers stress run (midi_writers_stress.cpp) and its writer
// processes (midi_writer_process.cpp) share besides the MIDI region: a small
// control section through which the writers count themselves in, start at
// one word, learn how far the reader has read (so that they never lap it)
// and report what they sent. Messages carry the sending object's id and its
// running index as tests/qzmidi/writer_protocol.h encodes them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "bridge/midi_region.h"
#include "tests/qzmidi/writer_protocol.h"

namespace qz::stress {

inline constexpr char kWritersControlName[] = "Local\\QzStressWriters";

// Writers hold back while the reader is this many events behind next
// sequence: half the ring, so that however many writers are between their
// look at the lag and their post, no event is overwritten before it is read.
inline constexpr std::uint64_t kMaxReaderLag = midi::kRingSlots / 2;

// The running index travels in 14 bits (two data bytes).
inline constexpr std::uint32_t kIndexModulus = 1u << 14;

struct WritersControl {
  std::atomic<std::uint64_t> ready;        // writers whose objects all exist
  std::atomic<std::uint64_t> go;           // 1: post now
  std::atomic<std::uint64_t> stop;         // 1: finish the message under way and end
  std::atomic<std::uint64_t> reader_next;  // the reader's next sequence
  std::atomic<std::uint64_t> sent[midi::test::kMaxObjects];  // messages sent, by object id
};
inline constexpr std::size_t kWritersControlSize = sizeof(WritersControl);

}  // namespace qz::stress
