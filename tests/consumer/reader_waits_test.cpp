// The C interface's waits against a writer that follows the owners'
// protocol: what each ends on, looked at once (timeout 0) in every state that
// decides it, then while a writer in another thread brings it about, and that
// it sleeps between its looks.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <time.h>
#endif

#include "platform/clock.h"
#include "quazelle/reader.h"
#include "tests/consumer/protocol_writers.h"

namespace qz::consumer {
namespace {

constexpr std::uint64_t kOwnerA = 0xA001;
constexpr std::uint64_t kOwnerB = 0xB001;
constexpr std::int64_t kRate = 48000;
// None of the results: what a wait that set nothing would leave.
constexpr auto kUnset = static_cast<qzr_wait_result>(3);

using Clock = std::chrono::steady_clock;

class ReaderWaitsTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(qzr_regions_open(QZR_CREATE_OR_OPEN, &regions, nullptr, 0), QZR_OK);
    ASSERT_EQ(qzr_audio_reader_create(regions, &reader), QZR_OK);
  }
  void TearDown() override {
    qzr_audio_reader_destroy(reader);
    qzr_regions_close(regions);
  }
  // An owner as a running qzmain~ leaves the header: claimed, rate told,
  // heartbeat fresh.
  void live_owner(std::uint64_t token) {
    test::claim(audio, token);
    audio.header.sample_rate.store(kRate);
    audio.header.heartbeat.store(platform::tick_ms());
  }
  qzr_wait_result wait_frames(std::uint64_t min_frames, std::uint32_t timeout_ms = 0) {
    qzr_wait_result result = kUnset;
    EXPECT_EQ(qzr_audio_reader_wait(reader, min_frames, timeout_ms, &result), QZR_OK);
    return result;
  }

  test::FreshRegions fresh;
  audio::AudioRegion& audio = fresh.audio();
  qzr_regions* regions = nullptr;
  qzr_audio_reader* reader = nullptr;
};

TEST_F(ReaderWaitsTest, WaitForOwnerIsReadyOnlyForALiveOwnerThatHasToldItsRate) {
  const struct {
    const char* state;
    std::uint64_t token;
    std::int64_t rate;
    std::int64_t heartbeat_age_ms;
    qzr_wait_result result;
  } cases[] = {
      {"no owner", 0, 0, 0, QZR_WAIT_TIMED_OUT},
      {"live, rate not told yet", kOwnerA, 0, 0, QZR_WAIT_TIMED_OUT},
      {"stale", kOwnerA, kRate, QZR_OWNER_STALE_MS, QZR_WAIT_TIMED_OUT},
      {"live", kOwnerA, kRate, QZR_OWNER_STALE_MS - 100, QZR_WAIT_READY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    test::claim(audio, c.token);
    audio.header.sample_rate.store(static_cast<std::uint64_t>(c.rate));
    audio.header.heartbeat.store(platform::tick_ms() - static_cast<std::uint64_t>(c.heartbeat_age_ms));
    qzr_audio_header header{};
    qzr_wait_result result = kUnset;
    ASSERT_EQ(qzr_wait_for_owner(regions, 0, &header, &result), QZR_OK);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(header.owner_token, c.token) << "the last snapshot comes back";
    EXPECT_EQ(header.sample_rate, c.rate);
  }
  qzr_wait_result result;
  EXPECT_EQ(qzr_wait_for_owner(regions, 0, nullptr, &result), QZR_OK) << "the header is optional";
  EXPECT_EQ(qzr_wait_for_owner(nullptr, 0, nullptr, &result), QZR_INVALID_ARGUMENT);
  EXPECT_EQ(qzr_wait_for_owner(regions, 0, nullptr, nullptr), QZR_INVALID_ARGUMENT);
}

TEST_F(ReaderWaitsTest, AReaderWaitEndsOnEnoughFramesOrOnTheOwnerGoingAndFramesReadCountFromThePosition) {
  live_owner(kOwnerA);
  ASSERT_EQ(qzr_audio_reader_start(reader), QZR_OK);
  EXPECT_EQ(wait_frames(0), QZR_WAIT_READY) << "nothing asked, nothing to wait for";
  test::write_frames(audio, 100);
  EXPECT_EQ(wait_frames(100), QZR_WAIT_READY);
  EXPECT_EQ(wait_frames(101), QZR_WAIT_TIMED_OUT);

  // What was read no longer counts.
  qzr_frame frames[64];
  qzr_audio_read read;
  ASSERT_EQ(qzr_audio_reader_read(reader, frames, 64, &read), QZR_OK);
  EXPECT_EQ(wait_frames(36), QZR_WAIT_READY);
  EXPECT_EQ(wait_frames(37), QZR_WAIT_TIMED_OUT);
  // Frames the ring lapped still end the wait: the read counts them lost.
  test::write_frames(audio, audio::kRingFrames, 4096);
  EXPECT_EQ(wait_frames(audio::kRingFrames), QZR_WAIT_READY);
  qzr_wait_result result;
  EXPECT_EQ(qzr_audio_reader_wait(reader, audio::kRingFrames + 1, 0, &result), QZR_INVALID_ARGUMENT)
      << "more than one read returns";

  const struct {
    const char* change;
    void (*make)(audio::AudioRegion&);
  } changes[] = {
      {"another owner claims", [](audio::AudioRegion& r) { test::claim(r, kOwnerB); }},
      {"the owner releases", [](audio::AudioRegion& r) { test::release(r); }},
      {"the same owner claims again", [](audio::AudioRegion& r) { test::claim(r, kOwnerA); }},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.change);
    live_owner(kOwnerA);
    ASSERT_EQ(qzr_audio_reader_start(reader), QZR_OK);
    test::write_frames(audio, 50);
    ASSERT_EQ(qzr_audio_reader_read(reader, frames, 64, &read), QZR_OK);
    ASSERT_EQ(read.frames, 50u);
    c.make(audio);
    EXPECT_EQ(wait_frames(1), QZR_WAIT_OWNER_CHANGED);
    // As the next read reports it.
    ASSERT_EQ(qzr_audio_reader_read(reader, frames, 64, &read), QZR_OK);
    EXPECT_EQ(read.owner_changed, 1);
  }
  EXPECT_EQ(qzr_audio_reader_wait(nullptr, 1, 0, &result), QZR_INVALID_ARGUMENT);
  EXPECT_EQ(qzr_audio_reader_wait(reader, 1, 0, nullptr), QZR_INVALID_ARGUMENT);
}

TEST_F(ReaderWaitsTest, WaitsEndWhenAWriterBringsWhatTheyWaitForAndTimeOutNoSoonerThanAsked) {
  // The writer's steps come well inside the timeout: a wait that returned
  // only at its timeout would say so.
  constexpr std::uint32_t kLongMs = 20000;
  std::thread owner([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    live_owner(kOwnerA);
  });
  qzr_audio_header header{};
  qzr_wait_result result = QZR_WAIT_TIMED_OUT;
  ASSERT_EQ(qzr_wait_for_owner(regions, kLongMs, &header, &result), QZR_OK);
  owner.join();
  EXPECT_EQ(result, QZR_WAIT_READY);
  EXPECT_EQ(header.owner_token, kOwnerA);

  ASSERT_EQ(qzr_audio_reader_start(reader), QZR_OK);
  std::thread blocks([&] {
    for (int k = 0; k < 10; ++k) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      test::write_block(audio, 64);
    }
  });
  EXPECT_EQ(wait_frames(640, kLongMs), QZR_WAIT_READY);
  blocks.join();
  std::vector<qzr_frame> frames(640);
  qzr_audio_read read;
  ASSERT_EQ(qzr_audio_reader_read(reader, frames.data(), frames.size(), &read), QZR_OK);
  ASSERT_EQ(read.frames, 640u);

  std::thread claim([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    test::claim(audio, kOwnerB);
  });
  EXPECT_EQ(wait_frames(1, kLongMs), QZR_WAIT_OWNER_CHANGED);
  claim.join();

  // Following B, which writes nothing.
  ASSERT_EQ(qzr_audio_reader_read(reader, nullptr, 0, &read), QZR_OK);
  ASSERT_EQ(read.owner, kOwnerB);
  for (const std::uint32_t timeout_ms : {1u, 50u}) {
    const auto begun = Clock::now();
    EXPECT_EQ(wait_frames(1, timeout_ms), QZR_WAIT_TIMED_OUT);
    EXPECT_GE(Clock::now() - begun, std::chrono::milliseconds(timeout_ms));
  }
}

#if !defined(_WIN32)
TEST_F(ReaderWaitsTest, AWaitSleepsBetweenItsLooksRatherThanSpinning) {
  // A spinning wait burns its thread's CPU for the whole wait; one that
  // sleeps between looks uses a small part of it.
  live_owner(kOwnerA);
  ASSERT_EQ(qzr_audio_reader_start(reader), QZR_OK);
  const auto cpu_ns = [] {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
  };
  const std::int64_t cpu_before = cpu_ns();
  const auto begun = Clock::now();
  EXPECT_EQ(wait_frames(1, 300), QZR_WAIT_TIMED_OUT);
  const auto wall_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - begun).count();
  EXPECT_LT(cpu_ns() - cpu_before, wall_ns / 4);
}
#endif

}  // namespace
}  // namespace qz::consumer
