// Consistent header snapshots.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "consumer/header_snapshot.h"
#include "tests/consumer/protocol_writers.h"

namespace qz::consumer {
namespace {

TEST(HeaderSnapshotTest, CopiesEveryAudioWordAsSigned) {
  test::FreshRegions regions;
  auto& h = regions.audio().header;
  h.magic.store(audio::kMagic);
  h.sample_rate.store(48000);
  h.write_index.store(123);
  h.heartbeat.store(77);
  h.capture_deadline.store(1077);
  h.owner_token.store(0xA001);
  h.frame_total.store(static_cast<std::uint64_t>(std::int64_t{-5}));
  const AudioHeaderSnapshot s = snapshot(h);
  EXPECT_TRUE(s.consistent);
  EXPECT_EQ(s.magic, audio::kMagic);
  EXPECT_EQ(s.sample_rate, 48000);
  EXPECT_EQ(s.write_index, 123u);
  EXPECT_EQ(s.heartbeat, 77u);
  EXPECT_EQ(s.capture_deadline, 1077u);
  EXPECT_EQ(s.owner_token, 0xA001u);
  EXPECT_EQ(s.frame_total, -5);
}

TEST(HeaderSnapshotTest, CopiesEveryMidiWordWithPortsInOrder) {
  test::FreshRegions regions;
  auto& h = regions.midi().header;
  h.magic.store(midi::kMagic);
  h.next_sequence.store(9);
  h.accepted_owner.store(0xA001);
  h.port_count[0].store(1);
  h.port_count[7].store(3);
  const MidiHeaderSnapshot s = snapshot(h);
  EXPECT_TRUE(s.consistent);
  EXPECT_EQ(s.magic, midi::kMagic);
  EXPECT_EQ(s.next_sequence, 9u);
  EXPECT_EQ(s.accepted_owner, 0xA001u);
  EXPECT_EQ(s.port_count[0], 1);
  EXPECT_EQ(s.port_count[7], 3);
  EXPECT_EQ(s.port_count[3], 0);
}

// A writer moves every word to the next count, one word after the other in
// header order, pausing anywhere. The states that ever exist are a prefix of
// words at k and the rest at k - 1; a snapshot marked consistent is one of
// them, never words of different rounds that never stood together.
TEST(HeaderSnapshotTest, AConsistentSnapshotIsAStateTheHeaderReallyHad) {
  test::FreshRegions regions;
  auto& h = regions.audio().header;
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (std::uint64_t k = 1; !stop.load(); ++k) {
      for (auto* word : {&h.magic, &h.sample_rate, &h.write_index, &h.heartbeat, &h.capture_deadline,
                         &h.owner_token, &h.frame_total}) {
        word->store(k);
        if (k % 7 == 0) std::this_thread::yield();
      }
      // A pause between rounds, so that quiet moments exist to be caught.
      if (k % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  });
  int consistent = 0;
  for (int i = 0; i < 20000; ++i) {
    const AudioHeaderSnapshot s = snapshot(h);
    if (!s.consistent) continue;
    ++consistent;
    const std::uint64_t words[] = {s.magic, static_cast<std::uint64_t>(s.sample_rate), s.write_index, s.heartbeat,
                                   s.capture_deadline, s.owner_token, static_cast<std::uint64_t>(s.frame_total)};
    for (std::size_t w = 1; w < std::size(words); ++w) {
      ASSERT_TRUE(words[w] == words[w - 1] || (words[w] + 1 == words[w - 1] && words[w] + 1 == words[0]))
          << "word " << w << " is " << words[w] << " after " << words[w - 1];
    }
  }
  stop = true;
  writer.join();
  EXPECT_GT(consistent, 0);
}

}  // namespace
}  // namespace qz::consumer
