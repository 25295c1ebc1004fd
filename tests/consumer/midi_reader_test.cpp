// The MIDI reader against writers that follow the posting protocol.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "consumer/midi_reader.h"
#include "tests/consumer/protocol_writers.h"
#include "tests/consumer/read_seam.h"

namespace qz::consumer {
namespace {

using midi::pack_message;
using test::begin_post;
using test::finish_post;
using test::FreshRegions;
using test::post;
using test::ReadSeam;

constexpr std::uint64_t kOwner = 0xA001;
constexpr std::uint64_t kNow = 1'000'000;
constexpr std::uint64_t kOwnerB = 0xB001;

class MidiReaderTest : public testing::Test {
 protected:
  FreshRegions regions;
  midi::MidiRegion& region = regions.midi();
  MidiReader reader{region};
  std::vector<MidiEvent> out = std::vector<MidiEvent>(1024);

  // Another writer takes sequence number s (the ones before it are taken
  // by writers that play no part here) and clears the slot, as its first
  // two posting steps do.
  auto& take(std::uint64_t s) {
    region.header.next_sequence.store(s);
    const std::uint64_t taken = region.header.next_sequence.fetch_add(1);
    auto& slot = region.ring[taken & midi::kRingMask];
    slot.commit.exchange(0);
    return slot;
  }
};

TEST_F(MidiReaderTest, ReturnsEachEventWithItsFieldsInSequenceOrder) {
  post(region, kOwner, 10, pack_message(1, 0x90, 60, 100));  // before start: not returned
  reader.start();
  post(region, kOwner, 4800, pack_message(2, 0x90, 62, 0));
  post(region, kOwner, 9600, pack_message(1, 0xC5, 7, 0));
  const MidiRead read = reader.read(out, kNow);
  ASSERT_EQ(read.events, 2u);
  EXPECT_EQ(read.overwritten, 0u);
  EXPECT_EQ(read.skipped, 0u);
  EXPECT_FALSE(read.waiting);
  EXPECT_EQ(out[0], (MidiEvent{1, kOwner, 4800, 2, 0x90, 62, 0}));
  EXPECT_EQ(out[1], (MidiEvent{2, kOwner, 9600, 1, 0xC5, 7, 0}));
  EXPECT_EQ(reader.read(out, kNow).events, 0u);
}

TEST_F(MidiReaderTest, ASlotHeldAtCommitZeroIsWaitedOnThenSkippedWithoutStalling) {
  reader.start();
  const std::uint64_t stuck = begin_post(region, kOwner, 1, pack_message(1, 0x90, 60, 1));
  post(region, kOwner, 2, pack_message(1, 0x90, 61, 1));
  const MidiRead first = reader.read(out, kNow);
  EXPECT_EQ(first.events, 0u) << "order is kept while the writer may still finish";
  EXPECT_TRUE(first.waiting);
  EXPECT_EQ(first.skipped, 0u);
  const MidiRead still = reader.read(out, kNow + kInProgressGiveUpMs - 1);
  EXPECT_TRUE(still.waiting);
  EXPECT_EQ(still.events, 0u);
  const MidiRead later = reader.read(out, kNow + kInProgressGiveUpMs);
  EXPECT_FALSE(later.waiting);
  EXPECT_EQ(later.skipped, 1u);
  EXPECT_EQ(later.overwritten, 0u) << "in progress and overwritten are told apart";
  ASSERT_EQ(later.events, 1u);
  EXPECT_EQ(out[0].data1, 61);
  finish_post(region, stuck);  // too late: it is not read any more
  EXPECT_EQ(reader.read(out, kNow + 1000).events, 0u);
}

// Many writers stuck at once: each slot's number was taken before the wait
// began, so when it ends they are all given up on in the same call, not one
// every kInProgressGiveUpMs. A slot taken after the wait began gets a full
// wait of its own.
TEST_F(MidiReaderTest, SlotsStuckBeforeTheWaitBeganAreAllGivenUpOnTogetherAndALaterOneWaitsItsOwnTime) {
  reader.start();
  constexpr std::uint64_t kStuck = 50;
  for (std::uint64_t i = 0; i < kStuck; ++i) begin_post(region, kOwner, i, pack_message(1, 0x90, 60, 1));
  post(region, kOwner, 100, pack_message(1, 0x90, 61, 1));
  EXPECT_TRUE(reader.read(out, kNow).waiting);
  const MidiRead ended = reader.read(out, kNow + kInProgressGiveUpMs);
  EXPECT_EQ(ended.skipped, kStuck) << "every stuck slot in one call";
  ASSERT_EQ(ended.events, 1u);
  EXPECT_EQ(out[0].position, 100u);
  EXPECT_FALSE(ended.waiting);

  const std::uint64_t young = begin_post(region, kOwner, 200, pack_message(1, 0x90, 62, 1));
  post(region, kOwner, 201, pack_message(1, 0x90, 63, 1));
  const std::uint64_t seen = kNow + kInProgressGiveUpMs + 10;
  EXPECT_TRUE(reader.read(out, seen).waiting);
  EXPECT_TRUE(reader.read(out, seen + kInProgressGiveUpMs - 1).waiting) << "taken after the last wait began";
  const MidiRead later = reader.read(out, seen + kInProgressGiveUpMs);
  EXPECT_EQ(later.skipped, 1u);
  ASSERT_EQ(later.events, 1u);
  EXPECT_EQ(out[0].sequence, young + 1);
}

// Only what a tap writes is handed out: a port of 1 to 8, a channel
// message's status, 7-bit data, and no second data byte where the message
// has one. Anything else is counted and dropped, in place, keeping order.
TEST_F(MidiReaderTest, AnEventWithFieldsNoTapWritesIsRejectedAndCountedAndTheRestKeepTheirOrder) {
  const struct {
    std::uint32_t port, status, data1, data2;
    bool taken;
  } cases[] = {
      {1, 0x80, 0, 0, true},       {8, 0xEF, 0x7F, 0x7F, true}, {3, 0xC5, 0x7F, 0, true},
      {4, 0xD0, 0x10, 0, true},    {0, 0x90, 60, 100, false},   {9, 0x90, 60, 100, false},
      {255, 0x90, 60, 100, false}, {1, 0x7F, 60, 100, false},   {1, 0xF0, 60, 100, false},
      {1, 0xFF, 0, 0, false},      {1, 0x90, 0x80, 100, false}, {1, 0x90, 60, 0x80, false},
      {1, 0xC5, 7, 1, false},      {1, 0xD3, 7, 0x40, false},   {2, 0xB0, 7, 99, true},
  };
  reader.start();
  std::vector<MidiEvent> want;
  std::uint64_t refused = 0;
  for (const auto& c : cases) {
    const std::uint64_t s = post(region, kOwner, 10 * (want.size() + refused), pack_message(c.port, c.status, c.data1, c.data2));
    if (c.taken) {
      want.push_back({s, kOwner, 10 * s, static_cast<std::uint8_t>(c.port), static_cast<std::uint8_t>(c.status),
                      static_cast<std::uint8_t>(c.data1), static_cast<std::uint8_t>(c.data2)});
    } else {
      ++refused;
    }
  }
  const MidiRead read = reader.read(out, kNow);
  EXPECT_EQ(read.rejected, refused);
  EXPECT_EQ(read.overwritten + read.skipped, 0u);
  ASSERT_EQ(read.events, want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(out[i], want[i]) << i;
  EXPECT_EQ(reader.next_sequence(), std::size(cases));
}

// Next sequence never goes back while the region exists: a count below the
// reader's is no writer's. Read as a lap of losses (2^64 minus a few), it
// would end MIDI for good; the reader starts again from it instead, before
// a read and in the middle of one alike, counting nothing.
TEST_F(MidiReaderTest, NextSequenceGoingBackRestartsFromItWithNothingCounted) {
  reader.start();
  for (std::uint64_t i = 0; i < 100; ++i) post(region, kOwner, i, pack_message(1, 0x90, 60, 1));
  ASSERT_EQ(reader.read(out, kNow).events, 100u);
  region.header.next_sequence.store(40);
  const MidiRead back = reader.read(out, kNow);
  EXPECT_EQ(back.events + back.overwritten + back.skipped + back.rejected, 0u);
  EXPECT_EQ(reader.next_sequence(), 40u);
  post(region, kOwner, 4000, pack_message(2, 0x91, 61, 2));
  const MidiRead on = reader.read(out, kNow);
  ASSERT_EQ(on.events, 1u);
  EXPECT_EQ(on.overwritten, 0u);
  EXPECT_EQ(out[0], (MidiEvent{40, kOwner, 4000, 2, 0x91, 61, 2}));

  // Going back while a read looks at a slot: the copy is not taken, nor
  // the slot counted.
  post(region, kOwner, 4100, pack_message(2, 0x91, 62, 2));
  ReadSeam seam(ReadStep::kMidiCommitReloaded, [&] { region.header.next_sequence.store(30); });
  const MidiRead during = reader.read<HookedReadSteps>(out, kNow);
  ASSERT_TRUE(seam.fired());
  EXPECT_EQ(during.events + during.overwritten + during.skipped + during.rejected, 0u);
  EXPECT_EQ(reader.read(out, kNow).overwritten, 0u);
  EXPECT_EQ(reader.next_sequence(), 30u);
}

// Exactly a lap ahead of a slot in progress, its next lap's number is not
// taken yet: the slot is still its own writer's, waited on, not overwritten.
TEST_F(MidiReaderTest, ASlotInProgressExactlyALapBehindNextSequenceIsStillInProgress) {
  reader.start();
  begin_post(region, kOwner, 1, pack_message(1, 0x90, 60, 1));
  region.header.next_sequence.store(midi::kRingSlots);
  const MidiRead read = reader.read(out, kNow);
  EXPECT_TRUE(read.waiting);
  EXPECT_EQ(read.overwritten, 0u);
  EXPECT_EQ(reader.next_sequence(), 0u);
}

TEST_F(MidiReaderTest, ASlotFinishedWithinTheWaitIsReturnedInOrder) {
  reader.start();
  const std::uint64_t slow = begin_post(region, kOwner, 1, pack_message(3, 0xB0, 7, 127));
  post(region, kOwner, 2, pack_message(3, 0xB0, 7, 0));
  EXPECT_TRUE(reader.read(out, kNow).waiting);
  finish_post(region, slow);
  const MidiRead read = reader.read(out, kNow + 10);
  ASSERT_EQ(read.events, 2u);
  EXPECT_EQ(out[0].data2, 127);
  EXPECT_EQ(out[1].data2, 0);
}

TEST_F(MidiReaderTest, ASlotTakenButNotYetClearedStillHoldsTheLastLapAndIsInProgress) {
  // The writer has its sequence number but has not exchanged the commit
  // word to 0 yet: the slot still reads the previous lap's event.
  region.header.next_sequence.store(midi::kRingSlots);
  region.ring[0].commit.store(1);
  reader.start();
  region.header.next_sequence.fetch_add(1);
  const MidiRead read = reader.read(out, kNow);
  EXPECT_TRUE(read.waiting);
  EXPECT_EQ(read.events, 0u);
}

TEST_F(MidiReaderTest, AReaderLappedByTheRingCountsTheOverwrittenEvents) {
  reader.start();
  const std::uint64_t total = midi::kRingSlots + 5;
  for (std::uint64_t s = 0; s < total; ++s) post(region, kOwner, s, pack_message(1, 0x90, 60, 1));
  std::vector<MidiEvent> all(midi::kRingSlots);
  const MidiRead read = reader.read(all, kNow);
  EXPECT_EQ(read.overwritten, 5u);
  ASSERT_EQ(read.events, midi::kRingSlots);
  EXPECT_EQ(all.front().sequence, 5u);
  EXPECT_EQ(all.front().position, 5u);
  EXPECT_EQ(all.back().sequence, total - 1);
}

TEST_F(MidiReaderTest, ASlotWhoseCommitWordNamesALaterLapCountsAsOverwritten) {
  reader.start();
  post(region, kOwner, 0, pack_message(1, 0x90, 60, 1));
  post(region, kOwner, 1, pack_message(1, 0x90, 61, 1));
  // Event 0's slot already carries event kRingSlots, whose writer has not
  // yet been seen in next sequence by this reader.
  region.ring[0].commit.store(midi::kRingSlots + 1);
  const MidiRead read = reader.read(out, kNow);
  EXPECT_EQ(read.overwritten, 1u);
  EXPECT_EQ(read.skipped, 0u);
  EXPECT_FALSE(read.waiting);
  ASSERT_EQ(read.events, 1u);
  EXPECT_EQ(out[0].sequence, 1u);
}

// Writers posting across several laps while the reader reads: each returned
// event is whole (its fields all carry its own sequence number) and every
// sequence is returned, counted overwritten or skipped exactly once.
TEST_F(MidiReaderTest, RacingWritersEveryEventIsWholeAndEachSequenceIsAccountedFor) {
  reader.start();
  constexpr std::uint64_t kPerWriter = midi::kRingSlots;
  std::vector<std::thread> writers;
  for (int w = 0; w < 3; ++w) {
    writers.emplace_back([&] {
      for (std::uint64_t i = 0; i < kPerWriter; ++i) {
        // Each event's fields carry its own sequence number: a torn read shows.
        const std::uint64_t taken = region.header.next_sequence.fetch_add(1);
        auto& slot = region.ring[taken & midi::kRingMask];
        slot.commit.exchange(0);
        std::atomic_ref<std::uint64_t>(slot.position).store(taken, std::memory_order_release);
        std::atomic_ref<std::uint64_t>(slot.owner).store(~taken, std::memory_order_release);
        std::atomic_ref<std::uint32_t>(slot.message)
            .store(pack_message(1, 0x80 | static_cast<std::uint32_t>(taken & 0xF),
                                static_cast<std::uint32_t>(taken & 0x7F), 0),
                   std::memory_order_release);
        finish_post(region, taken);
      }
    });
  }
  std::uint64_t accounted = 0;
  std::uint64_t tick = kNow;
  while (accounted < 3 * kPerWriter) {
    const MidiRead read = reader.read(std::span(out).first(300), tick++);
    for (std::size_t i = 0; i < read.events; ++i) {
      const MidiEvent& e = out[i];
      ASSERT_EQ(e.position, e.sequence);
      ASSERT_EQ(e.owner, ~e.sequence);
      ASSERT_EQ(e.status, 0x80 | (e.sequence & 0xF));
      ASSERT_EQ(e.data1, e.sequence & 0x7F);
    }
    accounted += read.events + read.overwritten + read.skipped;
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(accounted, 3 * kPerWriter);
  EXPECT_EQ(reader.next_sequence(), 3 * kPerWriter);
}

// The reader's own checks, each met by a writer acting at the one step of a
// read where that check is what stands between the reader and a wrong
// result.

// Writer A of event 0 stalls for a lap before its final exchange; the
// writer of event kRingSlots stores its position and owner meanwhile; then A
// commits. The commit word reads 1 around the copy, but the fields are
// half the later event's: only the lap check after the copy tells.
TEST_F(MidiReaderTest, AnEventTornByAWriterStalledForALapIsNotTakenForWhole) {
  reader.start();
  const std::uint64_t a = begin_post(region, kOwner, 111, pack_message(1, 0x90, 60, 100));
  ReadSeam seam(ReadStep::kMidiNextLoaded, [&] {
    auto& slot = take(midi::kRingSlots);
    std::atomic_ref<std::uint64_t>(slot.position).store(222, std::memory_order_release);
    std::atomic_ref<std::uint64_t>(slot.owner).store(kOwnerB, std::memory_order_release);
    finish_post(region, a);
  });
  const MidiRead read = reader.read<HookedReadSteps>(out, kNow);
  ASSERT_TRUE(seam.fired());
  EXPECT_EQ(read.events, 0u) << "returned: position " << out[0].position << ", owner " << out[0].owner;
  EXPECT_EQ(read.overwritten, 1u);
  EXPECT_FALSE(read.waiting);
}

// Event midi::kRingSlots is committed when the reader looks; the writer of event
// 0, stalled since it took its number, clears the slot and stores its
// fields while the reader copies. Next sequence has not moved, so only the
// second commit read sees it.
TEST_F(MidiReaderTest, AnEventSpoiledByAWriterALapLateDuringTheCopyIsCountedOverwritten) {
  region.header.next_sequence.store(midi::kRingSlots);
  reader.start();
  post(region, kOwnerB, 222, pack_message(2, 0x80, 61, 0));
  ReadSeam seam(ReadStep::kMidiCommitLoaded, [&] {
    auto& slot = region.ring[0];
    slot.commit.exchange(0);
    std::atomic_ref<std::uint64_t>(slot.position).store(111, std::memory_order_release);
    std::atomic_ref<std::uint64_t>(slot.owner).store(kOwner, std::memory_order_release);
    std::atomic_ref<std::uint32_t>(slot.message).store(pack_message(1, 0x90, 60, 100), std::memory_order_release);
  });
  const MidiRead read = reader.read<HookedReadSteps>(out, kNow);
  ASSERT_TRUE(seam.fired());
  EXPECT_EQ(read.events, 0u) << "returned: position " << out[0].position << ", owner " << out[0].owner;
  EXPECT_EQ(read.overwritten, 1u);
}

// Event 0 is in progress when the reader looks (commit word 0); by the time
// it judges the slot the writer of event midi::kRingSlots has taken its number.
// Event 0 can never be read any more: it counts as overwritten at once and
// holds up nothing, rather than being waited on.
TEST_F(MidiReaderTest, AnInProgressSlotWhoseLapHasPassedIsOverwrittenNotWaitedOn) {
  reader.start();
  begin_post(region, kOwner, 111, pack_message(1, 0x90, 60, 100));
  ReadSeam seam(ReadStep::kMidiCommitLoaded, [&] { take(midi::kRingSlots); });
  const MidiRead read = reader.read<HookedReadSteps>(out, kNow);
  ASSERT_TRUE(seam.fired());
  EXPECT_FALSE(read.waiting);
  EXPECT_EQ(read.overwritten, 1u);
  EXPECT_EQ(read.skipped, 0u);
  EXPECT_EQ(reader.next_sequence(), 1u);
}

}  // namespace
}  // namespace qz::consumer
