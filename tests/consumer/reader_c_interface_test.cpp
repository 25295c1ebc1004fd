// The C interface against a writer that follows the owners' protocol: what
// each call hands back through the plain structs, and how each refuses bad
// arguments. The reading rules themselves are the C++ readers' and are
// tested there; here the question is whether they arrive intact.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

#include "quazelle/reader.h"
#include "platform/section.h"
#include "tests/consumer/protocol_writers.h"

extern "C" qzr_status qzr_test_open_with_mode(int mode, qzr_regions** regions, char* detail, size_t detail_size);
extern "C" const char* qzr_test_status_message(int status);

namespace qz::consumer {
namespace {

constexpr std::uint64_t kOwnerA = 0xA001;
constexpr std::uint64_t kOwnerB = 0xB001;

// What an out handle holds before a call that must null it on failure.
template <typename Handle>
Handle* not_null() {
  static int sentinel;
  return reinterpret_cast<Handle*>(&sentinel);
}

class ReaderCInterfaceTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(qzr_regions_open(QZR_CREATE_OR_OPEN, &regions, nullptr, 0), QZR_OK); }
  void TearDown() override { qzr_regions_close(regions); }

  test::FreshRegions fresh;
  audio::AudioRegion& audio = fresh.audio();
  midi::MidiRegion& midi = fresh.midi();
  qzr_regions* regions = nullptr;
};

TEST(ReaderCInterfaceVersion, TheLibraryReportsTheHeadersVersionAndEveryStatusHasItsOwnMessage) {
  EXPECT_EQ(qzr_version(), static_cast<std::uint32_t>(QZR_VERSION));
  const std::string expected = std::to_string(QZR_VERSION_MAJOR) + "." + std::to_string(QZR_VERSION_MINOR) + "." +
                               std::to_string(QZR_VERSION_PATCH);
  EXPECT_EQ(qzr_version_string(), expected);
  std::set<std::string> messages;
  for (qzr_status s : {QZR_OK, QZR_INVALID_ARGUMENT, QZR_REGION_ABSENT, QZR_REGION_UNAVAILABLE, QZR_OUT_OF_MEMORY,
                       QZR_INTERNAL_ERROR, QZR_REGION_INVALID}) {
    messages.insert(qzr_status_message(s));
  }
  EXPECT_EQ(messages.size(), 7u) << "two statuses share a message";
  EXPECT_STREQ(qzr_status_message(static_cast<qzr_status>(7)), "unknown status");
}

TEST(ReaderCInterfaceOpen, ExistingOnlyReportsAnAbsentRegionByNameAndCutsTheDetailToFit) {
#if !defined(_WIN32)
  // A namespace of this test's own, where nothing exists (Windows: no
  // section of this process is open at this point).
  const char* before = std::getenv("QZ_SESSION");
  const std::string saved = before == nullptr ? "" : before;
  setenv("QZ_SESSION", (saved + "-absent").c_str(), 1);
#endif
  qzr_regions* regions = not_null<qzr_regions>();  // must come back null
  char detail[256];
  EXPECT_EQ(qzr_regions_open(QZR_EXISTING_ONLY, &regions, detail, sizeof detail), QZR_REGION_ABSENT);
  EXPECT_EQ(regions, nullptr);
#if defined(_WIN32)
  EXPECT_NE(std::string(detail).find(audio::kSectionName), std::string::npos) << detail;
#else
  // The object looked for, and the variable that chose it.
  EXPECT_NE(std::string(detail).find("/dev/shm" + platform::section_posix_name(audio::kSectionName)),
            std::string::npos)
      << detail;
  EXPECT_NE(std::string(detail).find("QZ_SESSION is \"" + saved + "-absent\""), std::string::npos) << detail;
#endif

  char small[8];
  std::memset(small, 'x', sizeof small);
  EXPECT_EQ(qzr_regions_open(QZR_EXISTING_ONLY, &regions, small, sizeof small), QZR_REGION_ABSENT);
  EXPECT_EQ(std::strlen(small), sizeof small - 1) << "cut short and terminated";
  EXPECT_EQ(std::string(detail).substr(0, sizeof small - 1), small);
#if !defined(_WIN32)
  setenv("QZ_SESSION", saved.c_str(), 1);
#endif
}

TEST_F(ReaderCInterfaceTest, EveryCallRefusesNullArgumentsAndNullsTheHandleItWouldHaveMade) {
  qzr_capture* capture = not_null<qzr_capture>();
  qzr_audio_reader* audio_reader = not_null<qzr_audio_reader>();
  qzr_midi_reader* midi_reader = not_null<qzr_midi_reader>();
  EXPECT_EQ(qzr_capture_create(nullptr, &capture), QZR_INVALID_ARGUMENT);
  EXPECT_EQ(capture, nullptr);
  EXPECT_EQ(qzr_audio_reader_create(nullptr, &audio_reader), QZR_INVALID_ARGUMENT);
  EXPECT_EQ(audio_reader, nullptr);
  EXPECT_EQ(qzr_midi_reader_create(nullptr, &midi_reader), QZR_INVALID_ARGUMENT);
  EXPECT_EQ(midi_reader, nullptr);

  ASSERT_EQ(qzr_audio_reader_create(regions, &audio_reader), QZR_OK);
  ASSERT_EQ(qzr_midi_reader_create(regions, &midi_reader), QZR_OK);
  qzr_frame frame;
  qzr_midi_event event;
  qzr_audio_read audio_read;
  qzr_midi_read midi_read;
  qzr_audio_header audio_header;
  qzr_midi_header midi_header;
  const struct {
    const char* call;
    qzr_status status;
  } cases[] = {
      {"regions_open without an out pointer", qzr_regions_open(QZR_CREATE_OR_OPEN, nullptr, nullptr, 0)},
      {"capture_create without an out pointer", qzr_capture_create(regions, nullptr)},
      {"audio_reader_create without an out pointer", qzr_audio_reader_create(regions, nullptr)},
      {"midi_reader_create without an out pointer", qzr_midi_reader_create(regions, nullptr)},
      {"audio header without regions", qzr_audio_header_snapshot(nullptr, &audio_header)},
      {"audio header without a struct", qzr_audio_header_snapshot(regions, nullptr)},
      {"MIDI header without regions", qzr_midi_header_snapshot(nullptr, &midi_header)},
      {"MIDI header without a struct", qzr_midi_header_snapshot(regions, nullptr)},
      {"keep_open without a handle", qzr_capture_keep_open(nullptr, 1, nullptr)},
      {"close without a handle", qzr_capture_close(nullptr, nullptr)},
      {"audio start without a handle", qzr_audio_reader_start(nullptr)},
      {"audio read without a handle", qzr_audio_reader_read(nullptr, &frame, 1, &audio_read)},
      {"audio read without frames", qzr_audio_reader_read(audio_reader, nullptr, 1, &audio_read)},
      {"audio read without a result", qzr_audio_reader_read(audio_reader, &frame, 1, nullptr)},
      {"MIDI start without a handle", qzr_midi_reader_start(nullptr)},
      {"MIDI read without a handle", qzr_midi_reader_read(nullptr, &event, 1, 0, &midi_read)},
      {"MIDI read without events", qzr_midi_reader_read(midi_reader, nullptr, 1, 0, &midi_read)},
      {"MIDI read without a result", qzr_midi_reader_read(midi_reader, &event, 1, 0, nullptr)},
  };
  for (const auto& c : cases) EXPECT_EQ(c.status, QZR_INVALID_ARGUMENT) << c.call;

  // Zero capacity needs no array.
  EXPECT_EQ(qzr_audio_reader_read(audio_reader, nullptr, 0, &audio_read), QZR_OK);
  EXPECT_EQ(qzr_midi_reader_read(midi_reader, nullptr, 0, 0, &midi_read), QZR_OK);
  // Queries and destroys take null.
  EXPECT_EQ(qzr_capture_is_open(nullptr), 0);
  EXPECT_EQ(qzr_capture_accepted_owner(nullptr), 0u);
  EXPECT_EQ(qzr_audio_reader_position(nullptr), 0u);
  EXPECT_EQ(qzr_audio_reader_owner(nullptr), 0u);
  EXPECT_EQ(qzr_midi_reader_next_sequence(nullptr), 0u);
  qzr_capture_destroy(nullptr);
  qzr_audio_reader_destroy(nullptr);
  qzr_midi_reader_destroy(nullptr);
  qzr_regions_close(nullptr);
  qzr_audio_reader_destroy(audio_reader);
  qzr_midi_reader_destroy(midi_reader);
}

// Every enumerated argument is checked: one that is none of its values is
// refused with a sentence that names it, never taken for one of them (and
// under the sanitizers never loaded as the enumeration).
TEST(ReaderCInterfaceOpen, AnOpenModeThatIsNoneOfItsValuesIsRefusedByName) {
  for (const int mode : {2, 3, -1, 0x7FFFFFFF, -0x7FFFFFFF - 1}) {
    SCOPED_TRACE(mode);
    qzr_regions* regions = not_null<qzr_regions>();
    char detail[256];
    EXPECT_EQ(qzr_test_open_with_mode(mode, &regions, detail, sizeof detail), QZR_INVALID_ARGUMENT);
    EXPECT_EQ(regions, nullptr);
    EXPECT_EQ(std::string(detail), "the argument mode is " + std::to_string(mode) +
                                       ", neither QZR_CREATE_OR_OPEN (0) nor QZR_EXISTING_ONLY (1)");
  }
  char detail[256];
  EXPECT_EQ(qzr_regions_open(QZR_CREATE_OR_OPEN, nullptr, detail, sizeof detail), QZR_INVALID_ARGUMENT);
  EXPECT_EQ(std::string(detail), "the argument regions is null: it must point to where the handle goes");
  const std::string message = qzr_status_message(QZR_INVALID_ARGUMENT);
  EXPECT_NE(message.find("enumerated argument"), std::string::npos) << message;
  for (const int status : {-1, 7, 8, 1000, 0x7FFFFFFF}) EXPECT_STREQ(qzr_test_status_message(status), "unknown status");
}

TEST_F(ReaderCInterfaceTest, HeaderSnapshotsCarryEveryWordToItsOwnField) {
  // Distinct values, so that two fields swapped cannot pass.
  audio.header.magic.store(audio::kMagic);
  audio.header.sample_rate.store(44100);
  audio.header.write_index.store(3);
  audio.header.heartbeat.store(4);
  audio.header.capture_deadline.store(5);
  audio.header.owner_token.store(6);
  audio.header.frame_total.store(static_cast<std::uint64_t>(-7));
  midi.header.magic.store(midi::kMagic);
  midi.header.next_sequence.store(11);
  midi.header.accepted_owner.store(12);
  for (int p = 0; p < midi::kPorts; ++p) midi.header.port_count[p].store(20 + p);

  qzr_audio_header a;
  ASSERT_EQ(qzr_audio_header_snapshot(regions, &a), QZR_OK);
  EXPECT_EQ(a.magic, audio::kMagic);
  EXPECT_EQ(a.sample_rate, 44100);
  EXPECT_EQ(a.write_index, 3u);
  EXPECT_EQ(a.heartbeat, 4u);
  EXPECT_EQ(a.capture_deadline, 5u);
  EXPECT_EQ(a.owner_token, 6u);
  EXPECT_EQ(a.frame_total, -7);
  EXPECT_EQ(a.consistent, 1);
  qzr_midi_header m;
  ASSERT_EQ(qzr_midi_header_snapshot(regions, &m), QZR_OK);
  EXPECT_EQ(m.magic, midi::kMagic);
  EXPECT_EQ(m.next_sequence, 11u);
  EXPECT_EQ(m.accepted_owner, 12u);
  for (int p = 0; p < QZR_MIDI_PORTS; ++p) EXPECT_EQ(m.port_count[p], 20 + p) << "port " << p + 1;
  EXPECT_EQ(m.consistent, 1);
}

TEST_F(ReaderCInterfaceTest, CaptureOpensWithTheDeadlineAndAcceptedOwnerAndDestroyHandsItBack) {
  test::claim(audio, kOwnerA);
  qzr_capture* capture = nullptr;
  ASSERT_EQ(qzr_capture_create(regions, &capture), QZR_OK);
  const std::uint64_t now = qzr_tick_ms();
  int wrote = -1;
  ASSERT_EQ(qzr_capture_keep_open(capture, now, &wrote), QZR_OK);
  EXPECT_EQ(wrote, 1);
  EXPECT_EQ(audio.header.capture_deadline.load(), now + 1000);
  EXPECT_EQ(midi.header.accepted_owner.load(), kOwnerA);
  EXPECT_EQ(qzr_capture_is_open(capture), 1);
  EXPECT_EQ(qzr_capture_accepted_owner(capture), kOwnerA);
  ASSERT_EQ(qzr_capture_keep_open(capture, now + 1, &wrote), QZR_OK);
  EXPECT_EQ(wrote, 0) << "not due again yet";

  qzr_capture_destroy(capture);
  EXPECT_EQ(audio.header.capture_deadline.load(), 0u) << "destroy closes capture";
  EXPECT_EQ(midi.header.accepted_owner.load(), 0u);

  // Close tells whether the deadline was still ours.
  ASSERT_EQ(qzr_capture_create(regions, &capture), QZR_OK);
  qzr_capture_keep_open(capture, now, nullptr);
  audio.header.capture_deadline.store(now + 2000);  // another consumer's
  int ours = -1;
  ASSERT_EQ(qzr_capture_close(capture, &ours), QZR_OK);
  EXPECT_EQ(ours, 0);
  EXPECT_EQ(audio.header.capture_deadline.load(), now + 2000);
  EXPECT_EQ(qzr_capture_is_open(capture), 0);
  qzr_capture_destroy(capture);
}

TEST_F(ReaderCInterfaceTest, AudioFramesArriveExactAndInPlaceWithLossAndOwnerChangesReported) {
  test::claim(audio, kOwnerA);
  qzr_audio_reader* reader = nullptr;
  ASSERT_EQ(qzr_audio_reader_create(regions, &reader), QZR_OK);
  ASSERT_EQ(qzr_audio_reader_start(reader), QZR_OK);
  EXPECT_EQ(qzr_audio_reader_owner(reader), kOwnerA);
  test::write_frames(audio, 1000, 64, 0.5f);

  std::vector<qzr_frame> out(600, qzr_frame{-1, -1});
  qzr_audio_read r;
  ASSERT_EQ(qzr_audio_reader_read(reader, out.data(), out.size(), &r), QZR_OK);
  EXPECT_EQ(r.first_frame, 0u);
  EXPECT_EQ(r.frames, 600u) << "at most the capacity, the oldest first";
  EXPECT_EQ(r.lost, 0u);
  EXPECT_EQ(r.owner, kOwnerA);
  EXPECT_EQ(r.owner_changed, 0);
  for (std::size_t k = 0; k < r.frames; ++k) {
    ASSERT_EQ(out[k].left, static_cast<float>(k)) << "frame " << k;
    ASSERT_EQ(out[k].right, 0.5f) << "frame " << k;
  }
  EXPECT_EQ(qzr_audio_reader_position(reader), 600u);

  // A capacity beyond the ring is served, not refused.
  std::vector<qzr_frame> big(2 * audio::kRingFrames);
  ASSERT_EQ(qzr_audio_reader_read(reader, big.data(), big.size(), &r), QZR_OK);
  EXPECT_EQ(r.first_frame, 600u);
  EXPECT_EQ(r.frames, 400u);
  EXPECT_EQ(big[399].left, 999.0f);

  // Falling a whole ring behind loses the oldest frames.
  test::write_frames(audio, audio::kRingFrames, 4096, 0.5f);
  ASSERT_EQ(qzr_audio_reader_read(reader, big.data(), big.size(), &r), QZR_OK);
  EXPECT_GT(r.lost, 0u);
  EXPECT_EQ(r.first_frame, 1000 + r.lost);
  EXPECT_EQ(big[0].left, static_cast<float>(r.first_frame));

  test::claim(audio, kOwnerB);
  ASSERT_EQ(qzr_audio_reader_read(reader, out.data(), out.size(), &r), QZR_OK);
  EXPECT_EQ(r.owner_changed, 1);
  EXPECT_EQ(r.owner, kOwnerB);
  EXPECT_EQ(r.frames, 0u);
  EXPECT_EQ(qzr_audio_reader_position(reader), 0u);
  qzr_audio_reader_destroy(reader);
}

TEST_F(ReaderCInterfaceTest, MidiEventsKeepTheirFieldsAndAHalfWrittenSlotIsWaitedFor) {
  qzr_midi_reader* reader = nullptr;
  ASSERT_EQ(qzr_midi_reader_create(regions, &reader), QZR_OK);
  ASSERT_EQ(qzr_midi_reader_start(reader), QZR_OK);
  test::post(midi, kOwnerA, 4800, 0x01903C64);  // port 1, note on 60 velocity 100
  test::post(midi, kOwnerB, 9600, 0x08C50700);  // port 8, program change 7
  const std::uint64_t held = test::begin_post(midi, kOwnerA, 12000, 0x02B00140);

  qzr_midi_event events[4];
  qzr_midi_read r;
  ASSERT_EQ(qzr_midi_reader_read(reader, events, 4, qzr_tick_ms(), &r), QZR_OK);
  ASSERT_EQ(r.events, 2u);
  EXPECT_EQ(r.waiting, 1) << "stopped at the slot being written";
  EXPECT_EQ(r.overwritten, 0u);
  EXPECT_EQ(r.skipped, 0u);
  const struct {
    std::uint64_t sequence, owner, position;
    unsigned port, status, data1, data2;
  } want[] = {{0, kOwnerA, 4800, 1, 0x90, 0x3C, 0x64}, {1, kOwnerB, 9600, 8, 0xC5, 0x07, 0x00}};
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(events[i].sequence, want[i].sequence) << i;
    EXPECT_EQ(events[i].owner, want[i].owner) << i;
    EXPECT_EQ(events[i].position, want[i].position) << i;
    EXPECT_EQ(events[i].port, want[i].port) << i;
    EXPECT_EQ(events[i].status, want[i].status) << i;
    EXPECT_EQ(events[i].data1, want[i].data1) << i;
    EXPECT_EQ(events[i].data2, want[i].data2) << i;
  }
  EXPECT_EQ(qzr_midi_reader_next_sequence(reader), 2u);
  test::finish_post(midi, held);
  ASSERT_EQ(qzr_midi_reader_read(reader, events, 4, qzr_tick_ms(), &r), QZR_OK);
  ASSERT_EQ(r.events, 1u);
  EXPECT_EQ(events[0].position, 12000u);
  EXPECT_EQ(r.waiting, 0);
  qzr_midi_reader_destroy(reader);
}

// An index further on than any owner writes in the time since the last
// read: refused as a region no plug-in wrote, with the caller's result and
// the reader as they were; an index back in pace reads on from there.
TEST_F(ReaderCInterfaceTest, AWriteIndexJumpIsRefusedAsAnInvalidRegionAndMovesNothing) {
  test::claim(audio, kOwnerA);
  audio.header.sample_rate.store(48000);
  qzr_audio_reader* reader = nullptr;
  ASSERT_EQ(qzr_audio_reader_create(regions, &reader), QZR_OK);
  ASSERT_EQ(qzr_audio_reader_start(reader), QZR_OK);
  test::write_frames(audio, 640);
  std::vector<qzr_frame> out(1024);
  qzr_audio_read r{};
  ASSERT_EQ(qzr_audio_reader_read(reader, out.data(), out.size(), &r), QZR_OK);
  ASSERT_EQ(r.frames, 640u);
  audio.header.write_index.store(640 + (std::uint64_t{1} << 36));
  qzr_audio_read untouched{};
  untouched.lost = 77;
  r = untouched;
  EXPECT_EQ(qzr_audio_reader_read(reader, out.data(), out.size(), &r), QZR_REGION_INVALID);
  EXPECT_EQ(r.lost, 77u) << "the result is left as it was";
  EXPECT_EQ(qzr_audio_reader_position(reader), 640u);
  audio.header.write_index.store(640);
  test::write_frames(audio, 64);
  ASSERT_EQ(qzr_audio_reader_read(reader, out.data(), out.size(), &r), QZR_OK);
  EXPECT_EQ(r.first_frame, 640u);
  EXPECT_EQ(r.frames, 64u);
  EXPECT_EQ(r.lost, 0u);
  qzr_audio_reader_destroy(reader);
}

TEST_F(ReaderCInterfaceTest, ReadersAndCaptureOutliveTheRegionsHandle) {
  qzr_audio_reader* reader = nullptr;
  qzr_capture* capture = nullptr;
  ASSERT_EQ(qzr_audio_reader_create(regions, &reader), QZR_OK);
  ASSERT_EQ(qzr_capture_create(regions, &capture), QZR_OK);
  qzr_regions_close(regions);
  regions = nullptr;
  test::claim(audio, kOwnerA);
  ASSERT_EQ(qzr_audio_reader_start(reader), QZR_OK);
  ASSERT_EQ(qzr_capture_keep_open(capture, qzr_tick_ms(), nullptr), QZR_OK);
  EXPECT_NE(audio.header.capture_deadline.load(), 0u) << "the view is still mapped";
  test::write_frames(audio, 64);
  qzr_frame out[64];
  qzr_audio_read r;
  ASSERT_EQ(qzr_audio_reader_read(reader, out, 64, &r), QZR_OK);
  EXPECT_EQ(r.frames, 64u);
  EXPECT_EQ(out[63].left, 63.0f);
  qzr_capture_destroy(capture);
  qzr_audio_reader_destroy(reader);
}

#if !defined(_WIN32)
// Another process of the same user truncates a region object under the
// library's views (a POSIX shared-memory object can shrink; a Windows
// section cannot). Every call that touches the region is refused, instead
// of reading a page past the object's end, which would end this process
// with SIGBUS, and so is every later one while the object is short; once
// it has its size back the calls work again.
TEST_F(ReaderCInterfaceTest, ARegionTruncatedByAnotherProcessIsRefusedRatherThanRead) {
  qzr_audio_reader* audio_reader = nullptr;
  qzr_midi_reader* midi_reader = nullptr;
  qzr_capture* capture = nullptr;
  ASSERT_EQ(qzr_audio_reader_create(regions, &audio_reader), QZR_OK);
  ASSERT_EQ(qzr_midi_reader_create(regions, &midi_reader), QZR_OK);
  ASSERT_EQ(qzr_capture_create(regions, &capture), QZR_OK);
  test::claim(audio, kOwnerA);
  ASSERT_EQ(qzr_audio_reader_start(audio_reader), QZR_OK);
  ASSERT_EQ(qzr_capture_keep_open(capture, qzr_tick_ms(), nullptr), QZR_OK);
  test::write_frames(audio, 64);
  std::vector<qzr_frame> frames(64);
  qzr_midi_event event;
  qzr_audio_read audio_read;
  qzr_midi_read midi_read;
  qzr_audio_header audio_header;
  qzr_midi_header midi_header;

  for (const bool audio_side : {true, false}) {
    SCOPED_TRACE(audio_side ? "audio region" : "MIDI region");
    const char* name = audio_side ? audio::kSectionName : midi::kSectionName;
    const std::size_t size = audio_side ? audio::kSectionSize : midi::kSectionSize;
    // The audio region came back from its turn as a new object: an owner
    // again, so that keeping capture open reads the MIDI header too.
    if (!audio_side) test::claim(audio, kOwnerA);
    const int fd = shm_open(platform::section_posix_name(name).c_str(), O_RDWR, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 0), 0);
    EXPECT_EQ(qzr_capture_keep_open(capture, qzr_tick_ms(), nullptr), QZR_REGION_UNAVAILABLE);
    EXPECT_EQ(qzr_capture_close(capture, nullptr), QZR_REGION_UNAVAILABLE);
    if (audio_side) {
      EXPECT_EQ(qzr_audio_reader_read(audio_reader, frames.data(), frames.size(), &audio_read), QZR_REGION_UNAVAILABLE);
      EXPECT_EQ(qzr_audio_reader_start(audio_reader), QZR_REGION_UNAVAILABLE);
      EXPECT_EQ(qzr_audio_header_snapshot(regions, &audio_header), QZR_REGION_UNAVAILABLE);
      EXPECT_EQ(qzr_midi_header_snapshot(regions, &midi_header), QZR_OK) << "the other region is whole";
    } else {
      EXPECT_EQ(qzr_midi_reader_read(midi_reader, &event, 1, qzr_tick_ms(), &midi_read), QZR_REGION_UNAVAILABLE);
      EXPECT_EQ(qzr_midi_reader_start(midi_reader), QZR_REGION_UNAVAILABLE);
      EXPECT_EQ(qzr_midi_header_snapshot(regions, &midi_header), QZR_REGION_UNAVAILABLE);
      EXPECT_EQ(qzr_audio_header_snapshot(regions, &audio_header), QZR_OK) << "the other region is whole";
    }
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);  // zero-filled again, as a new object
    close(fd);
    EXPECT_EQ(qzr_audio_reader_read(audio_reader, frames.data(), frames.size(), &audio_read), QZR_OK);
    EXPECT_EQ(qzr_midi_reader_read(midi_reader, &event, 1, qzr_tick_ms(), &midi_read), QZR_OK);
  }
  ASSERT_EQ(qzr_audio_reader_read(audio_reader, frames.data(), frames.size(), &audio_read), QZR_OK);
  qzr_capture_destroy(capture);  // with the regions whole again
  qzr_audio_reader_destroy(audio_reader);
  qzr_midi_reader_destroy(midi_reader);
}

// The object loses all but its first page, which holds the header and the
// first slots: a call that touches only those still works, and a read is
// refused when it reaches the slots past the end, in the middle of its
// copy. What it had read by then is not handed out as the region's, and
// what it did on the zero pages it found is undone: the caller's result and
// the reader stay as they were. Once the object is whole again, the reader
// goes on with no change of owner: the audio frames published before, which
// the truncation took (zeros now stand past the first page), are counted
// lost, never returned as frames, and those published after come exactly;
// the MIDI reader, whose slots the test's writers put back, returns every
// event from where the refused read would have begun.
TEST_F(ReaderCInterfaceTest, ATruncationFoundInTheMiddleOfAReadRefusesThatReadAndMovesNoReader) {
  qzr_audio_reader* reader = nullptr;
  qzr_midi_reader* midi_reader = nullptr;
  ASSERT_EQ(qzr_audio_reader_create(regions, &reader), QZR_OK);
  ASSERT_EQ(qzr_midi_reader_create(regions, &midi_reader), QZR_OK);
  test::claim(audio, kOwnerA);
  ASSERT_EQ(qzr_audio_reader_start(reader), QZR_OK);
  ASSERT_EQ(qzr_midi_reader_start(midi_reader), QZR_OK);
  constexpr std::uint64_t kPublished = 2048;  // well past the first page's slots
  constexpr std::uint64_t kPosted = 200;      // and of the MIDI ring's
  test::write_frames(audio, kPublished);
  const auto message = [](std::uint64_t s) { return midi::pack_message(1, 0x90, static_cast<std::uint32_t>(s % 128), 1); };
  for (std::uint64_t s = 0; s < kPosted; ++s) test::post(midi, kOwnerA, 10 * s, message(s));
  std::vector<qzr_frame> frames(2 * kPublished);
  std::vector<qzr_midi_event> events(2 * kPosted);

  for (const bool audio_side : {true, false}) {
    SCOPED_TRACE(audio_side ? "audio region" : "MIDI region");
    const char* name = audio_side ? audio::kSectionName : midi::kSectionName;
    const int fd = shm_open(platform::section_posix_name(name).c_str(), O_RDWR, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 4096), 0);
    if (audio_side) {
      qzr_audio_header header{};
      ASSERT_EQ(qzr_audio_header_snapshot(regions, &header), QZR_OK) << "the header page is still there";
      EXPECT_EQ(header.write_index, kPublished);
      qzr_audio_read untouched{};
      untouched.first_frame = 77;
      untouched.frames = 77;
      qzr_audio_read read = untouched;
      EXPECT_EQ(qzr_audio_reader_read(reader, frames.data(), frames.size(), &read), QZR_REGION_UNAVAILABLE);
      EXPECT_EQ(read.first_frame, untouched.first_frame);
      EXPECT_EQ(read.frames, untouched.frames);
      EXPECT_EQ(qzr_audio_header_snapshot(regions, &header), QZR_REGION_UNAVAILABLE) << "refused while it is short";
    } else {
      qzr_midi_read read{};
      read.events = 77;
      EXPECT_EQ(qzr_midi_reader_read(midi_reader, events.data(), events.size(), qzr_tick_ms(), &read),
                QZR_REGION_UNAVAILABLE);
      EXPECT_EQ(read.events, 77u);
    }
    EXPECT_EQ(qzr_audio_reader_position(reader), 0u);
    EXPECT_EQ(qzr_audio_reader_owner(reader), kOwnerA);
    EXPECT_EQ(qzr_midi_reader_next_sequence(midi_reader), 0u);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(audio_side ? audio::kSectionSize : midi::kSectionSize)), 0);
    close(fd);
    if (!audio_side) {
      for (std::uint64_t s = 0; s < kPosted; ++s) {
        auto& slot = midi.ring[s];
        slot.owner = kOwnerA;
        slot.position = 10 * s;
        slot.message = message(s);
        slot.commit.store(s + 1);
      }
    }
  }
  test::write_frames(audio, 100);  // the owner goes on
  qzr_audio_read read{};
  ASSERT_EQ(qzr_audio_reader_read(reader, frames.data(), frames.size(), &read), QZR_OK);
  EXPECT_EQ(read.owner_changed, 0) << "the same owner, as before the truncation";
  EXPECT_EQ(read.frames, 0u) << "frames published before the object was whole again may be zeros";
  EXPECT_EQ(read.lost, kPublished + 100);
  EXPECT_EQ(read.first_frame, kPublished + 100);
  test::write_frames(audio, 64);
  ASSERT_EQ(qzr_audio_reader_read(reader, frames.data(), frames.size(), &read), QZR_OK);
  EXPECT_EQ(read.owner_changed, 0);
  EXPECT_EQ(read.lost, 0u);
  EXPECT_EQ(read.first_frame, kPublished + 100);
  ASSERT_EQ(read.frames, 64u);
  for (std::uint64_t k = 0; k < read.frames; ++k) ASSERT_EQ(frames[k].left, static_cast<float>(read.first_frame + k)) << k;
  qzr_midi_read got{};
  ASSERT_EQ(qzr_midi_reader_read(midi_reader, events.data(), events.size(), qzr_tick_ms(), &got), QZR_OK);
  EXPECT_EQ(got.overwritten + got.skipped + got.rejected, 0u);
  ASSERT_EQ(got.events, kPosted);
  for (std::uint64_t s = 0; s < kPosted; ++s) {
    ASSERT_EQ(events[s].sequence, s);
    ASSERT_EQ(events[s].position, 10 * s);
    ASSERT_EQ(events[s].data1, s % 128);
  }
  qzr_midi_reader_destroy(midi_reader);
  qzr_audio_reader_destroy(reader);
}

// Each regions handle guards its two views, and the fault handler's table
// holds kGuardedViews: a handle past it is refused with a status that says
// so, never opened with views a truncation would turn into a SIGBUS that
// ends the program. Closing a handle frees its places: after many handles
// opened and closed in turn, a new one is still guarded, which shows in a
// header page still read after the rest of its object is cut off (an
// unguarded view is refused outright once its object is short).
TEST_F(ReaderCInterfaceTest, AHandlePastTheGuardsPlacesIsRefusedAndClosedHandlesFreeTheirs) {
  std::vector<qzr_regions*> open{regions};
  char detail[512] = "";
  qzr_status refused = QZR_OK;
  for (std::size_t k = 0; k <= platform::kGuardedViews; ++k) {
    qzr_regions* more = not_null<qzr_regions>();
    refused = qzr_regions_open(QZR_CREATE_OR_OPEN, &more, detail, sizeof detail);
    if (refused != QZR_OK) {
      EXPECT_EQ(more, nullptr);
      break;
    }
    open.push_back(more);
  }
  EXPECT_EQ(refused, QZR_REGION_UNAVAILABLE);
  EXPECT_LE(open.size(), platform::kGuardedViews / 2);
  EXPECT_NE(std::string(detail).find("cannot be guarded"), std::string::npos) << detail;
  EXPECT_NE(std::string(detail).find("close one first"), std::string::npos) << detail;
  for (std::size_t k = 1; k < open.size(); ++k) qzr_regions_close(open[k]);

  for (int round = 0; round < 3 * static_cast<int>(platform::kGuardedViews); ++round) {
    qzr_regions* passing = nullptr;
    ASSERT_EQ(qzr_regions_open(QZR_CREATE_OR_OPEN, &passing, detail, sizeof detail), QZR_OK) << round << ": " << detail;
    qzr_regions_close(passing);
  }
  qzr_regions* fresh_handle = nullptr;
  ASSERT_EQ(qzr_regions_open(QZR_CREATE_OR_OPEN, &fresh_handle, detail, sizeof detail), QZR_OK) << detail;
  test::claim(audio, kOwnerA);
  const int fd = shm_open(platform::section_posix_name(audio::kSectionName).c_str(), O_RDWR, 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 4096), 0);
  qzr_audio_header header{};
  EXPECT_EQ(qzr_audio_header_snapshot(fresh_handle, &header), QZR_OK) << "guarded: the header page is still read";
  EXPECT_EQ(header.owner_token, kOwnerA);
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(audio::kSectionSize)), 0);
  close(fd);
  qzr_regions_close(fresh_handle);
}
#endif
// The audio clock through the C interface: a writer publishing 10 ms
// blocks on the system clock, read every millisecond or so. The estimate
// itself is judged against a simulated device in the frame clock's own
// tests; here the figures must come through in the right units.
TEST_F(ReaderCInterfaceTest, TheAudioClockComesThroughInTheClocksUnits) {
  qzr_audio_reader* reader = nullptr;
  ASSERT_EQ(qzr_audio_reader_create(regions, &reader), QZR_OK);
  qzr_audio_clock clock{};
  EXPECT_EQ(qzr_audio_reader_clock(nullptr, &clock), QZR_INVALID_ARGUMENT);
  EXPECT_EQ(qzr_audio_reader_clock(reader, nullptr), QZR_INVALID_ARGUMENT);
  ASSERT_EQ(qzr_audio_reader_clock(reader, &clock), QZR_OK);
  EXPECT_EQ(clock.valid, 0) << "nothing observed yet";

  constexpr std::uint64_t kBlock = 480;
  audio.header.sample_rate.store(48000);
  test::claim(audio, kOwnerA);
  ASSERT_EQ(qzr_audio_reader_start(reader), QZR_OK);
  std::vector<qzr_frame> frames(4096);
  qzr_audio_read read{};
  std::vector<std::pair<std::uint64_t, std::int64_t>> published;
  const std::int64_t start = qzr_clock_ns();
  // A second of blocks paced on the clock, and on until the estimate says it
  // is sure: on a busy machine this thread's own sleeps publish late, and an
  // estimate that cannot yet be sure of its line rightly says it is not
  // valid rather than state a figure it cannot back (up to its 10 s window).
  constexpr std::uint64_t kFirstLook = 100;
  constexpr std::uint64_t kMostBlocks = 1000;
  std::uint64_t blocks = 0;
  while (blocks < kMostBlocks) {
    ++blocks;
    const std::int64_t due = start + static_cast<std::int64_t>(blocks) * 10'000'000;
    while (qzr_clock_ns() < due) {
      ASSERT_EQ(qzr_audio_reader_read(reader, frames.data(), frames.size(), &read), QZR_OK);
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    test::write_block(audio, kBlock);
    published.emplace_back(blocks * kBlock, qzr_clock_ns());
    if (blocks >= kFirstLook && blocks % 10 == 0) {
      ASSERT_EQ(qzr_audio_reader_clock(reader, &clock), QZR_OK);
      if (clock.valid) break;
    }
  }
  // The library's own thread polls the index: its estimate comes to the
  // last block within a poll or two.
  auto clock_until = [&](auto&& done) {
    const std::int64_t deadline = qzr_clock_ns() + 10'000'000'000;
    do {
      ASSERT_EQ(qzr_audio_reader_clock(reader, &clock), QZR_OK);
      if (done()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } while (qzr_clock_ns() < deadline);
  };
  clock_until([&] { return clock.anchor_frame == blocks * kBlock; });
  ASSERT_EQ(clock.valid, 1) << "after " << blocks << " blocks";
  EXPECT_EQ(clock.owner, kOwnerA);
  EXPECT_EQ(clock.nominal_rate, 48000);
  EXPECT_GT(clock.observations, blocks / 2);
  // The window runs from the claim to the last block, at most its 10 s.
  EXPECT_NEAR(clock.span_seconds, std::min(10.0, static_cast<double>(published.back().second - start) / 1e9), 0.1);
  // Paced by sleeps on the same clock, so no drift; the sleeps' own
  // scatter on a busy machine allows far more than a crystal's error.
  EXPECT_NEAR(clock.ppm, 0.0, 2000.0);
  EXPECT_NEAR(clock.rate_hz, 48000.0, 100.0);
  EXPECT_NEAR(clock.ns_per_frame, 1e9 / 48000, 40.0);
  EXPECT_EQ(clock.anchor_frame, blocks * kBlock);
  // The published frames placed where they were published: the test's own
  // clock read after each block may come late on a busy machine (a
  // sanitizer build, other tests), so the typical error is judged, not the
  // worst; a unit slip (ms for ns, a frame count for a time) is off by far
  // more.
  std::vector<double> errors;
  for (const auto& [frame, ns] : published) {
    errors.push_back(std::abs(static_cast<double>(qzr_audio_clock_time_of_frame(&clock, frame) - ns)));
  }
  std::sort(errors.begin(), errors.end());
  EXPECT_LT(errors[errors.size() / 2], 3e6) << "median error, ns";
  EXPECT_LT(errors[errors.size() * 9 / 10], 20e6) << "90th percentile of the error, ns";
  EXPECT_EQ(qzr_audio_clock_frame_at(&clock, qzr_audio_clock_time_of_frame(&clock, 12345)), 12345u);
  EXPECT_EQ(qzr_audio_clock_time_of_frame(nullptr, 1), 0);
  EXPECT_EQ(qzr_audio_clock_frame_at(nullptr, 1), 0u);
  // With a status: the same answers, and a refusal for what has none.
  std::int64_t ns = 0;
  std::uint64_t frame = 0;
  ASSERT_EQ(qzr_audio_clock_time(&clock, 12345, &ns), QZR_OK);
  EXPECT_EQ(ns, qzr_audio_clock_time_of_frame(&clock, 12345));
  ASSERT_EQ(qzr_audio_clock_frame(&clock, ns, &frame), QZR_OK);
  EXPECT_EQ(frame, 12345u);
  ASSERT_EQ(qzr_audio_clock_frame(&clock, INT64_MIN, &frame), QZR_OK);
  EXPECT_EQ(frame, 0u) << "before the stream's frame 0";
  EXPECT_EQ(qzr_audio_clock_time(&clock, UINT64_MAX, &ns), QZR_INVALID_ARGUMENT) << "beyond the clock";
  EXPECT_EQ(qzr_audio_clock_time(nullptr, 1, &ns), QZR_INVALID_ARGUMENT);
  EXPECT_EQ(qzr_audio_clock_time(&clock, 1, nullptr), QZR_INVALID_ARGUMENT);
  EXPECT_EQ(qzr_audio_clock_frame(nullptr, 1, &frame), QZR_INVALID_ARGUMENT);
  EXPECT_EQ(qzr_audio_clock_frame(&clock, 1, nullptr), QZR_INVALID_ARGUMENT);
  for (const double step : {0.0, -20833.3, std::nan(""), std::numeric_limits<double>::infinity()}) {
    qzr_audio_clock hostile = clock;
    hostile.ns_per_frame = step;
    EXPECT_EQ(qzr_audio_clock_time(&hostile, 1, &ns), QZR_INVALID_ARGUMENT) << step;
    EXPECT_EQ(qzr_audio_clock_frame(&hostile, INT64_MAX, &frame), QZR_INVALID_ARGUMENT) << step;
    EXPECT_EQ(qzr_audio_clock_time_of_frame(&hostile, UINT64_MAX), 0) << step;
    EXPECT_EQ(qzr_audio_clock_frame_at(&hostile, INT64_MIN), 0u) << step;
  }
  qzr_audio_clock not_valid = clock;
  not_valid.valid = 0;
  EXPECT_EQ(qzr_audio_clock_time(&not_valid, 1, &ns), QZR_INVALID_ARGUMENT);
  EXPECT_EQ(qzr_audio_clock_frame(&not_valid, 1, &frame), QZR_INVALID_ARGUMENT);

  // Another owner: the estimate starts again, and says so.
  test::claim(audio, kOwnerB);
  test::write_block(audio, kBlock);
  ASSERT_EQ(qzr_audio_reader_read(reader, frames.data(), frames.size(), &read), QZR_OK);
  clock_until([&] { return clock.owner == kOwnerB; });
  EXPECT_EQ(clock.valid, 0);
  EXPECT_EQ(clock.owner, kOwnerB);
  EXPECT_GE(clock.resets, 1u);
  qzr_audio_reader_destroy(reader);
}

}  // namespace
}  // namespace qz::consumer
