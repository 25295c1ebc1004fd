// Opening, keeping open and closing capture from the consumer side.
#include <gtest/gtest.h>

#include "consumer/capture_control.h"
#include "tests/consumer/protocol_writers.h"

namespace qz::consumer {
namespace {

constexpr std::uint64_t kOwnerA = 0xA001;
constexpr std::uint64_t kOwnerB = 0xB001;
// The tests pass the time in rather than reading a clock, so each deadline can be compared
// exactly.
constexpr std::uint64_t kNow = 5'000'000;

class CaptureControlTest : public testing::Test {
 protected:
  // Must stay declared before the references and the control: members are initialised in
  // declaration order, and those below are built from it.
  test::FreshRegions regions;
  audio::AudioRegion& audio = regions.audio();
  midi::MidiRegion& midi = regions.midi();
  CaptureControl control{audio, midi};
  std::uint64_t deadline() const { return audio.header.capture_deadline.load(); }
  std::uint64_t accepted() const { return midi.header.accepted_owner.load(); }
};

TEST_F(CaptureControlTest, OpensALeadAheadAcceptsTheOwnerAndRefreshesOnlyWhenDue) {
  test::claim(audio, kOwnerA);
  EXPECT_TRUE(control.keep_open(kNow));
  EXPECT_EQ(deadline(), kNow + kCaptureLeadMs);
  EXPECT_EQ(accepted(), kOwnerA);
  // One tick short of the refresh interval nothing is written; at exactly the interval, below, the
  // deadline is renewed, counted from that call's time.
  EXPECT_FALSE(control.keep_open(kNow + kCaptureRefreshMs - 1));
  EXPECT_EQ(deadline(), kNow + kCaptureLeadMs);
  EXPECT_TRUE(control.keep_open(kNow + kCaptureRefreshMs));
  EXPECT_EQ(deadline(), kNow + kCaptureRefreshMs + kCaptureLeadMs);
}

TEST_F(CaptureControlTest, ATakeoverIsReopenedAtOnceAndItsTokenAccepted) {
  test::claim(audio, kOwnerA);
  control.keep_open(kNow);
  test::claim(audio, kOwnerB);  // closes capture: deadline 0
  // A refresh is not yet due one tick after the last, so only the takeover can account for the
  // write.
  EXPECT_TRUE(control.keep_open(kNow + 1));
  EXPECT_EQ(deadline(), kNow + 1 + kCaptureLeadMs);
  EXPECT_EQ(accepted(), kOwnerB);
}

TEST_F(CaptureControlTest, NoOwnerOpensTheDeadlineButAcceptsNothing) {
  control.keep_open(kNow);
  EXPECT_EQ(deadline(), kNow + kCaptureLeadMs);
  EXPECT_EQ(accepted(), 0u);
}

TEST_F(CaptureControlTest, CloseClearsTheDeadlineAndTheAcceptedOwnerItWrote) {
  test::claim(audio, kOwnerA);
  control.keep_open(kNow);
  // The result tells whether this call cleared the deadline: true here, false on the second close.
  EXPECT_TRUE(control.close());
  EXPECT_EQ(deadline(), 0u);
  EXPECT_EQ(accepted(), 0u);
  EXPECT_FALSE(control.open());
  EXPECT_FALSE(control.close()) << "closing twice changes nothing";
}

TEST_F(CaptureControlTest, CloseLeavesADeadlineThatAnotherConsumerHasWrittenSince) {
  test::claim(audio, kOwnerA);
  control.keep_open(kNow);
  // This has to differ from kNow + kCaptureLeadMs, the value keep_open wrote, or the deadline
  // would look like our own.
  audio.header.capture_deadline.store(kNow + 2000);  // another consumer keeps capture open
  EXPECT_FALSE(control.close());
  EXPECT_EQ(deadline(), kNow + 2000);
  EXPECT_EQ(accepted(), kOwnerA) << "its MIDI stays open too";
}

TEST_F(CaptureControlTest, CloseLeavesAnAcceptedOwnerThatIsNoLongerOurs) {
  test::claim(audio, kOwnerA);
  control.keep_open(kNow);
  midi.header.accepted_owner.store(kOwnerB);
  // The deadline is still ours and is cleared, while the foreign token stays: owning the one does
  // not imply owning the other.
  EXPECT_TRUE(control.close());
  EXPECT_EQ(accepted(), kOwnerB);
}

}  // namespace
}  // namespace qz::consumer
