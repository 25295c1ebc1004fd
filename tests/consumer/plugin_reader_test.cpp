// The reader library against the real plug-in files in the stand-in host:
// qzmain~ and qzmidi write, the library reads, in this one process.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "consumer/audio_reader.h"
#include "consumer/capture_control.h"
#include "consumer/midi_reader.h"
#include "host/runner.h"
#include "platform/clock.h"
#include "tests/consumer/protocol_writers.h"
#include "tests/support/process.h"

namespace qz::consumer {
namespace {

constexpr double kSampleRate = 48000;
constexpr long kBlock = 64;

void load_plugins() {
  for (const char* name : {"qzmain~", "qzmidi"}) {
    std::string error;
    ASSERT_TRUE(host::load_plugin(qz::test::sibling_file(host::plugin_file_name(name)), &error)) << error;
  }
}

// One qzmain~ whose block k carries frames numbered from k * kBlock (left)
// and a tag (right) that tells instances apart.
class AudioTap {
 public:
  explicit AudioTap(float tag) : tag_(tag), object_(host::create_object("qzmain~")) {
    if (object_ != nullptr) host::dsp(object_, kSampleRate, kBlock);
  }
  ~AudioTap() {
    if (object_ != nullptr) host::free_object(object_);
  }
  AudioTap(const AudioTap&) = delete;
  AudioTap& operator=(const AudioTap&) = delete;
  bool ok() const { return object_ != nullptr; }
  // Performs one block; `first` numbers its frames.
  void block(std::uint64_t first) {
    for (long k = 0; k < kBlock; ++k) {
      left_[static_cast<std::size_t>(k)] = static_cast<double>(first + static_cast<std::uint64_t>(k));
      right_[static_cast<std::size_t>(k)] = tag_;
    }
    double* ins[] = {left_.data(), right_.data()};
    host::perform(object_, ins, 2, kBlock);
  }

 private:
  float tag_;
  void* object_;
  std::vector<double> left_ = std::vector<double>(kBlock);
  std::vector<double> right_ = std::vector<double>(kBlock);
};

class PluginReaderTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(load_plugins()); }

  // Opens capture as a consumer does; the next block of the owner writes.
  void open_capture() { control.keep_open(platform::tick_ms()); }

  test::FreshRegions regions;
  CaptureControl control{regions.audio(), regions.midi()};
  AudioReader audio{regions.audio()};
  MidiReader midi{regions.midi()};
  std::vector<audio::AudioFrame> frames = std::vector<audio::AudioFrame>(audio::kRingFrames);
  std::vector<MidiEvent> events = std::vector<MidiEvent>(256);
  // The tick the audio reader judges the write index's pace by. The taps
  // here play blocks as fast as the test calls them: a test that plays more
  // than a ring between reads moves it on by the time those frames take.
  std::uint64_t now = platform::tick_ms();
};

TEST_F(PluginReaderTest, FramesAndEventsComeBackExactAndAligned) {
  AudioTap tap(0.25f);
  ASSERT_TRUE(tap.ok());
  void* port2 = host::create_object("qzmidi", 2);
  ASSERT_NE(port2, nullptr);
  tap.block(0);  // claims: write index 0, capture closed
  open_capture();
  audio.start(now);
  midi.start();
  // Played block b carries frame numbers from b * kBlock; the stream counts
  // from the first block written after capture opened (block 1).
  for (std::uint64_t b = 1; b <= 40; ++b) {
    if (b == 5) {
      for (int byte : {0x90, 60, 100}) host::send_int(port2, byte);
    }
    if (b == 33) {
      for (int byte : {62, 0}) host::send_int(port2, byte);  // running status
    }
    tap.block(b * kBlock);
  }
  const AudioRead read = audio.read(frames, now);
  EXPECT_EQ(read.lost, 0u);
  EXPECT_EQ(read.first_frame, 0u);
  ASSERT_EQ(read.frames, 40u * kBlock);
  for (std::size_t i = 0; i < read.frames; ++i) {
    ASSERT_EQ(frames[i].left, static_cast<float>(kBlock + i)) << i;
    ASSERT_EQ(frames[i].right, 0.25f);
  }
  const MidiRead got = midi.read(events, platform::tick_ms());
  ASSERT_EQ(got.events, 2u);
  EXPECT_EQ(got.overwritten + got.skipped, 0u);
  const std::uint64_t owner = audio.owner();
  EXPECT_NE(owner, 0u);
  EXPECT_EQ(events[0], (MidiEvent{0, owner, 4 * kBlock, 2, 0x90, 60, 100}));
  EXPECT_EQ(events[1], (MidiEvent{1, owner, 32 * kBlock, 2, 0x90, 62, 0}));
  // The position of an event is the stream frame of the block played right after it.
  EXPECT_EQ(frames[events[0].position].left, static_cast<float>(5 * kBlock));
  EXPECT_EQ(frames[events[1].position].left, static_cast<float>(33 * kBlock));
  host::free_object(port2);
}

TEST_F(PluginReaderTest, AReaderALapBehindReportsTheLossAndReturnsNoStaleFrame) {
  AudioTap tap(0.0f);
  ASSERT_TRUE(tap.ok());
  tap.block(0);
  open_capture();
  audio.start(now);
  const std::uint64_t blocks = audio::kRingFrames / kBlock + 100;  // more than a lap, unread
  for (std::uint64_t b = 1; b <= blocks; ++b) {
    if (b % 1000 == 0) control.keep_open(platform::tick_ms());
    tap.block(b * kBlock);
  }
  const std::uint64_t written = blocks * kBlock;
  now += 60'000;  // a minute: far more than the frames take at the tap's rate
  const AudioRead read = audio.read(frames, now);
  EXPECT_EQ(read.lost, written - kSafeLagFrames);
  EXPECT_EQ(read.first_frame, written - kSafeLagFrames);
  ASSERT_EQ(read.frames, kSafeLagFrames);
  for (std::size_t i = 0; i < read.frames; ++i) {
    // Stream frame f was played as frame f + kBlock: anything else is stale.
    ASSERT_EQ(frames[i].left, static_cast<float>(read.first_frame + i + kBlock)) << i;
  }
}

TEST_F(PluginReaderTest, ATakeoverOfAStaleOwnerIsNoticedAndItsStreamReadFromZero) {
  AudioTap first(1.0f);
  AudioTap second(2.0f);
  ASSERT_TRUE(first.ok() && second.ok());
  first.block(0);
  open_capture();
  audio.start(now);
  for (std::uint64_t b = 1; b <= 10; ++b) first.block(b * kBlock);
  ASSERT_EQ(audio.read(frames, now).frames, 10u * kBlock);
  const std::uint64_t first_owner = audio.owner();
  // The first tap stops getting blocks; once its heartbeat is stale the
  // second takes over (and closes capture until the consumer reopens it).
  std::this_thread::sleep_for(std::chrono::milliseconds(audio::kStaleMs + 50));
  second.block(0);
  const AudioRead change = audio.read(frames, now);
  EXPECT_TRUE(change.owner_changed);
  EXPECT_NE(change.owner, first_owner);
  EXPECT_EQ(change.owner, regions.audio().header.owner_token.load());
  open_capture();
  EXPECT_EQ(regions.midi().header.accepted_owner.load(), change.owner) << "the new owner is accepted for MIDI";
  for (std::uint64_t b = 1; b <= 3; ++b) second.block(b * kBlock);
  const AudioRead read = audio.read(frames, now);
  EXPECT_EQ(read.first_frame, 0u);
  ASSERT_EQ(read.frames, 3u * kBlock);
  for (std::size_t i = 0; i < read.frames; ++i) ASSERT_EQ(frames[i].right, 2.0f) << "only the new owner's frames";
}

TEST_F(PluginReaderTest, ASlotHeldAtCommitZeroIsReportedInProgressAndSkippedWithoutStalling) {
  AudioTap tap(0.0f);
  ASSERT_TRUE(tap.ok());
  void* port1 = host::create_object("qzmidi", 1);
  ASSERT_NE(port1, nullptr);
  tap.block(0);
  open_capture();
  midi.start();
  // A writer that took a sequence number and stopped in the middle.
  const std::uint64_t stuck = test::begin_post(regions.midi(), audio.owner(), 0, midi::pack_message(3, 0x90, 1, 1));
  for (int byte : {0xB0, 7, 99}) host::send_int(port1, byte);
  const MidiRead waiting = midi.read(events, now);
  EXPECT_TRUE(waiting.waiting);
  EXPECT_EQ(waiting.events, 0u);
  const MidiRead later = midi.read(events, now + kInProgressGiveUpMs);
  EXPECT_EQ(later.skipped, 1u);
  EXPECT_EQ(later.overwritten, 0u);
  ASSERT_EQ(later.events, 1u);
  EXPECT_EQ(events[0].sequence, stuck + 1);
  EXPECT_EQ(events[0].port, 1);
  EXPECT_EQ(events[0].status, 0xB0);
  EXPECT_EQ(events[0].data2, 99);
  host::free_object(port1);
}

}  // namespace
}  // namespace qz::consumer
