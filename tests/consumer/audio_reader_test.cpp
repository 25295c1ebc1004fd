// The audio reader against a writer that follows the owner's protocol.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "consumer/audio_reader.h"
#include "tests/consumer/protocol_writers.h"
#include "tests/consumer/read_seam.h"

namespace qz::consumer {
namespace {

using test::claim;
using test::FreshRegions;
using test::ReadSeam;
using test::write_block;
using test::write_frames;

constexpr std::uint64_t kOwnerA = 0xA001;
constexpr std::uint64_t kOwnerB = 0xB001;
constexpr std::uint64_t kNow = 1'000'000;

// Every returned frame must be the one the writer put at that stream frame.
void expect_exact(const std::vector<audio::AudioFrame>& out, const AudioRead& read, float tag = 0.0f) {
  for (std::size_t i = 0; i < read.frames; ++i) {
    const auto want = test::test_frame(read.first_frame + i, tag);
    ASSERT_EQ(out[i].left, want.left) << "frame " << read.first_frame + i;
    ASSERT_EQ(out[i].right, want.right) << "frame " << read.first_frame + i;
  }
}

class AudioReaderTest : public testing::Test {
 protected:
  FreshRegions regions;
  audio::AudioRegion& region = regions.audio();
  AudioReader reader{region};
  std::vector<audio::AudioFrame> out = std::vector<audio::AudioFrame>(audio::kRingFrames);
};

TEST_F(AudioReaderTest, ReturnsExactlyTheFramesWrittenSinceStartInOrder) {
  claim(region, kOwnerA);
  write_frames(region, 1000);  // before start: not returned
  reader.start(kNow);
  write_frames(region, 640);
  const AudioRead first = reader.read(std::span(out).first(500), kNow);
  EXPECT_FALSE(first.owner_changed);
  EXPECT_EQ(first.owner, kOwnerA);
  EXPECT_EQ(first.first_frame, 1000u);
  EXPECT_EQ(first.frames, 500u);
  EXPECT_EQ(first.lost, 0u);
  expect_exact(out, first);
  const AudioRead rest = reader.read(out, kNow);
  EXPECT_EQ(rest.first_frame, 1500u);
  EXPECT_EQ(rest.frames, 140u);
  expect_exact(out, rest);
  EXPECT_EQ(reader.read(out, kNow).frames, 0u) << "nothing new, nothing returned";
}

TEST_F(AudioReaderTest, FramesAcrossTheRingEndComeBackInOrder) {
  claim(region, kOwnerA);
  write_frames(region, audio::kRingFrames - 100, 4096);
  reader.start(kNow);
  write_frames(region, 300);
  const AudioRead read = reader.read(out, kNow);
  EXPECT_EQ(read.first_frame, audio::kRingFrames - 100);
  EXPECT_EQ(read.frames, 300u);
  expect_exact(out, read);
}

TEST_F(AudioReaderTest, AReaderMoreThanALapBehindReportsTheLossAndReturnsNoStaleFrame) {
  claim(region, kOwnerA);
  reader.start(kNow);
  write_frames(region, audio::kRingFrames + 5000, 4096);
  // A second later: more than the 5,000 frames past a ring at any rate.
  const AudioRead read = reader.read(out, kNow + 1000);
  const std::uint64_t w = audio::kRingFrames + 5000;
  EXPECT_EQ(read.first_frame, w - kSafeLagFrames);
  EXPECT_EQ(read.lost, w - kSafeLagFrames) << "everything before the intact part, counted";
  EXPECT_EQ(read.frames, kSafeLagFrames);
  EXPECT_EQ(read.lost + read.frames, w) << "every frame is either returned or counted lost";
  expect_exact(out, read);
}

TEST_F(AudioReaderTest, FramesWithinTheOverwriteMarginOfTheWriterAreCountedLost) {
  claim(region, kOwnerA);
  reader.start(kNow);
  // Just one frame too far behind for the margin: it may be under the next block.
  write_frames(region, kSafeLagFrames + 1, 4096);
  const AudioRead read = reader.read(out, kNow);
  EXPECT_EQ(read.lost, 1u);
  EXPECT_EQ(read.first_frame, 1u);
  EXPECT_EQ(read.frames, kSafeLagFrames);
}

TEST_F(AudioReaderTest, ATakeoverIsNoticedAndTheNewStreamIsReadFromFrameZero) {
  claim(region, kOwnerA);
  reader.start(kNow);
  write_frames(region, 5000);
  claim(region, kOwnerB);
  write_frames(region, 200, 64, 1.0f);  // the ring still holds A's frames from slot 200 on
  const AudioRead change = reader.read(out, kNow);
  EXPECT_TRUE(change.owner_changed);
  EXPECT_EQ(change.owner, kOwnerB);
  EXPECT_EQ(change.frames, 0u);
  EXPECT_EQ(reader.position(), 0u);
  const AudioRead read = reader.read(out, kNow);
  EXPECT_FALSE(read.owner_changed);
  EXPECT_EQ(read.first_frame, 0u);
  EXPECT_EQ(read.frames, 200u) << "none of the earlier owner's frames comes back";
  expect_exact(out, read, 1.0f);
}

TEST_F(AudioReaderTest, TheSameOwnerClaimingAgainIsNoticedByItsWriteIndexGoingBack) {
  claim(region, kOwnerA);
  reader.start(kNow);
  write_frames(region, 5000);
  ASSERT_EQ(reader.read(out, kNow).frames, 5000u);
  test::release(region);
  claim(region, kOwnerA);
  write_frames(region, 64);
  // Read while the token reads A again: only the index tells.
  const AudioRead change = reader.read(out, kNow);
  EXPECT_TRUE(change.owner_changed);
  const AudioRead read = reader.read(out, kNow);
  EXPECT_EQ(read.first_frame, 0u);
  EXPECT_EQ(read.frames, 64u);
}

TEST_F(AudioReaderTest, AReleasedOwnersLastFramesAreReadThenTheReleaseIsReported) {
  claim(region, kOwnerA);
  reader.start(kNow);
  write_frames(region, 300);
  test::release(region);
  const AudioRead tail = reader.read(out, kNow);
  EXPECT_FALSE(tail.owner_changed);
  EXPECT_EQ(tail.owner, kOwnerA);
  EXPECT_EQ(tail.frames, 300u);
  expect_exact(out, tail);
  const AudioRead change = reader.read(out, kNow);
  EXPECT_TRUE(change.owner_changed);
  EXPECT_EQ(change.owner, 0u);
  EXPECT_EQ(reader.read(out, kNow).frames, 0u) << "without an owner nothing is new";
}

TEST_F(AudioReaderTest, NoOwnerYetReturnsNothingThenTheFirstClaimIsAChange) {
  reader.start(kNow);
  EXPECT_EQ(reader.read(out, kNow).frames, 0u);
  claim(region, kOwnerA);
  write_frames(region, 128);
  EXPECT_TRUE(reader.read(out, kNow).owner_changed);
  EXPECT_EQ(reader.read(out, kNow).frames, 128u);
}

// No owner writes faster than its sample rate: between two reads the index
// may move by the frames of the time between them and one ring more, no
// further. The header's rate bounds it; a rate no owner writes is taken as
// the fastest any owner runs at.
TEST_F(AudioReaderTest, AnIndexMovedFurtherThanTheRateAllowsIsAnInvalidRegionAndTheReaderStandsStill) {
  constexpr std::uint64_t kRing = audio::kRingFrames;
  constexpr auto kFastest = static_cast<std::uint64_t>(kMaxSampleRate);
  const struct {
    const char* name;
    std::int64_t rate;
    std::uint64_t elapsed_ms;
    std::uint64_t advance;
    bool invalid;
  } cases[] = {
      {"a ring at once", 48000, 0, kRing, false},
      {"a frame past a ring at once", 48000, 0, kRing + 1, true},
      {"a second's frames and a ring", 48000, 1000, kRing + 48000, false},
      {"a frame more than a second's and a ring", 48000, 1000, kRing + 48001, true},
      {"the index jumping by 2^36 an hour later", 48000, 3'600'000, std::uint64_t{1} << 36, true},
      {"a rate of 0: the fastest owner's pace", 0, 1000, kRing + kFastest, false},
      {"a rate of 0, a frame past the fastest pace", 0, 1000, kRing + kFastest + 1, true},
      {"a rate above any owner's: the fastest pace", std::int64_t{1} << 40, 1000, kRing + kFastest + 1, true},
  };
  constexpr std::uint64_t kStart = 5000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FreshRegions fresh;
    audio::AudioRegion& r = fresh.audio();
    claim(r, kOwnerA);
    r.header.sample_rate.store(static_cast<std::uint64_t>(c.rate));
    write_frames(r, kStart, 1000);
    AudioReader paced(r);
    paced.start(kNow);
    r.header.write_index.store(kStart + c.advance);
    const AudioRead read = paced.read(out, kNow + c.elapsed_ms);
    EXPECT_EQ(read.region_invalid, c.invalid);
    if (!c.invalid) {
      EXPECT_EQ(read.lost + read.frames, c.advance) << "the frames of an owner's pace are read or counted lost";
      continue;
    }
    EXPECT_EQ(read.frames, 0u);
    EXPECT_EQ(read.lost, 0u) << "nothing counted: no owner lost those frames";
    EXPECT_FALSE(read.owner_changed);
    EXPECT_EQ(paced.position(), kStart) << "the reader stands where it stood";
    EXPECT_EQ(paced.owner(), kOwnerA);
    // The index back where an owner can have put it: the reader goes on.
    r.header.write_index.store(kStart);
    write_frames(r, 64);
    const AudioRead next = paced.read(out, kNow + c.elapsed_ms);
    EXPECT_FALSE(next.region_invalid);
    EXPECT_FALSE(next.owner_changed);
    EXPECT_EQ(next.first_frame, kStart);
    EXPECT_EQ(next.frames, 64u);
    EXPECT_EQ(next.lost, 0u);
    expect_exact(out, next);
  }
}

// A new token beside the old stream's index: a claimer sets the token and
// resets the index right after, so for a moment that is a claim under way;
// an index that stays beside the token, unreset, is no claim's.
TEST_F(AudioReaderTest, ANewTokenOverAnIndexNoClaimResetIsAnInvalidRegionOnceAClaimWouldHaveReset) {
  constexpr std::uint64_t kOldStream = 3 * audio::kRingFrames;
  for (const bool reset_late : {true, false}) {
    SCOPED_TRACE(reset_late ? "the claimer resets the index a moment later" : "nothing ever resets it");
    FreshRegions fresh;
    audio::AudioRegion& r = fresh.audio();
    claim(r, kOwnerA);
    r.header.sample_rate.store(48000);
    r.header.write_index.store(kOldStream);
    AudioReader paced(r);
    paced.start(kNow);
    r.header.owner_token.store(kOwnerB);  // the token alone
    const AudioRead change = paced.read(out, kNow + 1);
    EXPECT_TRUE(change.owner_changed);
    EXPECT_EQ(change.owner, kOwnerB);
    const AudioRead under_way = paced.read(out, kNow + 2);
    EXPECT_FALSE(under_way.region_invalid);
    EXPECT_EQ(under_way.frames + under_way.lost, 0u) << "the old stream's index is not B's frames, nor B's losses";
    if (reset_late) {
      r.header.write_index.store(0);
      write_frames(r, 128, 64, 2.0f);
      const AudioRead read = paced.read(out, kNow + 3);
      EXPECT_FALSE(read.region_invalid);
      EXPECT_EQ(read.first_frame, 0u);
      EXPECT_EQ(read.frames, 128u);
      EXPECT_EQ(read.lost, 0u);
      expect_exact(out, read, 2.0f);
      continue;
    }
    EXPECT_FALSE(paced.read(out, kNow + 1 + audio::kStaleMs - 1).region_invalid) << "still a claim under way";
    const AudioRead stale = paced.read(out, kNow + 1 + audio::kStaleMs);
    EXPECT_TRUE(stale.region_invalid);
    EXPECT_EQ(stale.lost, 0u);
    EXPECT_EQ(paced.position(), 0u);
    EXPECT_EQ(paced.owner(), kOwnerB);
  }
}

// A writer running flat out while the reader copies in small, slow steps:
// whatever it returns is exact, and returned plus lost covers the stream.
TEST_F(AudioReaderTest, RacingAWriterEveryReturnedFrameIsExactAndNoneGoesUncounted) {
  claim(region, kOwnerA);
  reader.start(kNow);
  constexpr std::uint64_t kTotal = 6 * audio::kRingFrames;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    write_frames(region, kTotal, 512);
    done = true;
  });
  std::uint64_t returned = 0;
  std::uint64_t lost = 0;
  std::uint64_t expected_next = 0;
  // The writer runs far faster than a device: each read is told a minute has
  // passed, more than the whole stream takes at any rate, so that the pace
  // check never stands in the way however far the writer gets ahead.
  std::uint64_t now = kNow;
  for (;;) {
    const bool finished = done.load();
    now += 60'000;
    const AudioRead read = reader.read(std::span(out).first(20000), now);
    ASSERT_FALSE(read.owner_changed);
    ASSERT_EQ(read.first_frame, expected_next + read.lost) << "losses lie just before the returned frames";
    expect_exact(out, read);
    returned += read.frames;
    lost += read.lost;
    expected_next = read.first_frame + read.frames;
    if (finished && read.frames == 0 && read.lost == 0) break;
  }
  writer.join();
  EXPECT_EQ(returned + lost, kTotal);
}

// The reader's own checks, each met by a writer acting at the one step of a
// read where that check is what stands between the reader and a wrong
// result.

// A takeover between the owner load and the index load: the old token with
// the new stream's index would be taken for 1,000 new frames of A, all
// counted lost once the copy is judged.
TEST_F(AudioReaderTest, AClaimBetweenTheOwnerAndIndexLoadsIsReadAsAChangeNotAsTheOldOwnersFrames) {
  claim(region, kOwnerA);
  write_frames(region, 1000);
  reader.start(kNow);
  write_frames(region, 100);
  ReadSeam seam(ReadStep::kAudioOwnerLoaded, [&] {
    claim(region, kOwnerB);
    write_frames(region, 2000, 64, 1.0f);
  });
  const AudioRead read = reader.read<HookedReadSteps>(out, kNow);
  ASSERT_TRUE(seam.fired());
  EXPECT_TRUE(read.owner_changed);
  EXPECT_EQ(read.owner, kOwnerB);
  EXPECT_EQ(read.frames, 0u);
  EXPECT_EQ(read.lost, 0u) << "no frame of the new stream is counted in the old one";
  const AudioRead next = reader.read(out, kNow);
  EXPECT_EQ(next.first_frame, 0u);
  EXPECT_EQ(next.frames, 2000u);
}

// A claim after the copy: the new owner writes from slot 0 on, so none of
// the copied frames can be trusted, and every one of them counts as lost.
TEST_F(AudioReaderTest, ACopySpoiledByAClaimIsCountedLostInFull) {
  claim(region, kOwnerA);
  reader.start(kNow);
  write_frames(region, 500);
  ReadSeam seam(ReadStep::kAudioCopied, [&] {
    claim(region, kOwnerB);
    write_frames(region, 100, 64, 1.0f);
  });
  const AudioRead read = reader.read<HookedReadSteps>(out, kNow);
  ASSERT_TRUE(seam.fired());
  EXPECT_TRUE(read.owner_changed);
  EXPECT_EQ(read.owner, kOwnerB);
  EXPECT_EQ(read.frames, 0u);
  EXPECT_EQ(read.lost, 500u);
  EXPECT_EQ(reader.position(), 0u);
}

// The writer laps the reader while it copies: the copied frames that now lie
// within the overwrite margin are dropped from the front and counted.
TEST_F(AudioReaderTest, ACopySpoiledByTheWriterLappingTheReaderCountsTheDroppedFramesLost) {
  claim(region, kOwnerA);
  reader.start(kNow);
  write_frames(region, 1000);
  ReadSeam seam(ReadStep::kAudioCopied, [&] { write_frames(region, kSafeLagFrames - 700, 4096); });
  const AudioRead read = reader.read<HookedReadSteps>(out, kNow);
  ASSERT_TRUE(seam.fired());
  EXPECT_FALSE(read.owner_changed);
  EXPECT_EQ(read.lost, 300u);
  EXPECT_EQ(read.first_frame, 300u);
  EXPECT_EQ(read.frames, 700u);
  EXPECT_EQ(read.lost + read.frames, 1000u) << "every copied frame is returned or counted";
  for (std::size_t i = 0; i < read.frames; ++i) ASSERT_EQ(out[i].left, static_cast<float>(read.first_frame + i));
}

}  // namespace
}  // namespace qz::consumer
