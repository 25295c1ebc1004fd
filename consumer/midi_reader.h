// Reading the MIDI event ring from the consumer side.
//
// Events are found by sequence number: next sequence says how many were ever
// posted, and event s lives in slot s & kRingMask. The reader keeps its own
// next sequence and takes event s only when the slot's commit word reads
// s + 1 both before and after the fields are copied: a writer exchanges the
// commit word to 0 before it touches the fields and to s + 1 after, so equal
// reads around the copy mean no writer was inside, unless a writer of s
// stalled for a whole lap and the next lap's writer was in the slot with it;
// so the copy also counts only while next sequence is less than a lap past s.
//
// A slot that is not committed for s is one of three things:
//  - overwritten: the ring lapped the reader (next sequence is more than
//    kRingSlots ahead of s, or the commit word names a later lap); the
//    event is gone and is counted, never waited for;
//  - in progress: a writer has taken s but not finished (commit word 0, or
//    still the previous lap's s + 1 - kRingSlots). Writers finish in
//    microseconds, so the reader stops there and tries again on its next
//    call, keeping events in sequence order; but a writer can die or stall
//    in the middle, and once kInProgressGiveUpMs has passed since the slot's
//    number was taken the slot is skipped and counted, so that stuck slots
//    never stall the stream. The reader cannot see when a number was taken,
//    only that it was taken by the time it read next sequence above it: a
//    wait that begins notes next sequence, and when it ends every slot below
//    that is given up on in the same pass, however many were stuck.
//
// A committed event whose fields no tap writes (a port outside 1 to 8, a
// status byte outside 0x80 to 0xEF, a data byte above 0x7F, a second data
// byte for a message that has one) is refused and counted, never handed
// out: downstream, a file writer would make a file no player reads.
//
// Next sequence never goes back while the region exists. A count below the
// reader's is no writer's: the reader starts again from it, as start() does,
// counting nothing lost, since the events under it cannot be told from
// those it returned before.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "bridge/midi_region.h"
#include "consumer/read_steps.h"

namespace qz::consumer {

inline constexpr std::int64_t kInProgressGiveUpMs = 100;

struct MidiEvent {
  std::uint64_t sequence = 0;
  std::uint64_t owner = 0;     // audio owner token when it was posted
  std::uint64_t position = 0;  // frame of that owner's audio stream where it arrived
  std::uint8_t port = 0;       // 1 to 8
  std::uint8_t status = 0;     // 0x80 to 0xEF, channel included
  std::uint8_t data1 = 0;
  std::uint8_t data2 = 0;      // 0 for messages with one data byte
  bool operator==(const MidiEvent&) const = default;
};

struct MidiRead {
  std::size_t events = 0;          // out[0 .. events), in sequence order
  std::uint64_t overwritten = 0;   // events lost to the ring lapping the reader
  std::uint64_t skipped = 0;       // slots given up on after kInProgressGiveUpMs
  std::uint64_t rejected = 0;      // committed events with fields no tap writes, not returned
  bool waiting = false;            // stopped at a slot still being written
};

class MidiReader {
 public:
  explicit MidiReader(const midi::MidiRegion& region) : region_(&region) {}

  // Starts at the current next sequence: events posted before are not read.
  void start();

  // Copies new events into out (at most out.size()). now_ms is the tick
  // count, for the in-progress give-up. (Steps: the seam of read_steps.h,
  // for tests.)
  template <typename Steps = SilentReadSteps>
  MidiRead read(std::span<MidiEvent> out, std::uint64_t now_ms);

  std::uint64_t next_sequence() const { return next_; }

 private:
  // What a slot holds for a sequence number: its event, one with fields no
  // tap writes, a write under way, a later lap's, or nothing the count
  // allows (next sequence went back below it during the read).
  enum class Slot { committed, rejected, in_progress, overwritten, count_went_back };
  template <typename Steps>
  Slot copy_slot(std::uint64_t sequence, MidiEvent& event) const;

  // A pointer, not a reference, so that a reader can be saved and put back
  // whole (the C interface does, around a call that is refused).
  const midi::MidiRegion* region_;
  std::uint64_t next_ = 0;
  // The current wait: since when, and next sequence when it began (every
  // slot below was taken by then).
  std::uint64_t waiting_since_ = 0;
  std::uint64_t waiting_below_ = 0;
  bool waiting_ = false;
};

}  // namespace qz::consumer
