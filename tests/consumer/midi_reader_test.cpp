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
