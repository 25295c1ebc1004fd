// The MIDI reader against writers that follow the posting protocol.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "consumer/midi_reader.h"
#include "tests/consumer/protocol_writers.h"

namespace qz::consumer {
namespace {

using midi::pack_message;
using test::begin_post;
using test::finish_post;
using test::FreshRegions;
using test::post;

constexpr std::uint64_t kOwner = 0xA001;
constexpr std::uint64_t kNow = 1'000'000;

class MidiReaderTest : public testing::Test {
 protected:
  FreshRegions regions;
  midi::MidiRegion& region = regions.midi();
  MidiReader reader{region};
  std::vector<MidiEvent> out = std::vector<MidiEvent>(1024);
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

}  // namespace
}  // namespace qz::consumer
