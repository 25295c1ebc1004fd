// The qzmidi external as a user installs it: the plug-in file built beside
// this program, loaded into the stand-in host, meeting the regions by name.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "bridge/audio_region.h"
#include "bridge/midi_region.h"
#include "host/runner.h"
#include "platform/clock.h"
#include "platform/section.h"
#include "tests/qzmidi/midi_events.h"
#include "tests/support/open_handles.h"
#include "tests/support/process.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace {

using Lines = std::vector<std::string>;
using qz::midi::pack_message;
using qz::midi::test::posted_messages;
using qz::midi::test::read_slot;

constexpr char kUnavailable[] = "Quazelle MIDI capture unavailable. Musical output unchanged.";
constexpr std::uint64_t kToken = 0x0BAD'CAFE'0000'0001;
constexpr std::uint64_t kWriteIndex = 96'000;

// The host calls that loading the plug-in made: the host calls ext_main once
// per process, so the first load's log serves every test.
const Lines& registration_calls() {
  static const Lines log = [] {
    qz::host::clear_calls();
    std::string error;
    EXPECT_TRUE(qz::host::load_plugin(qz::test::plugin_file(qz::host::plugin_file_name("qzmidi")), &error))
        << error;
    return qz::host::calls();
  }();
  return log;
}

// Makes a section name unusable for the next opener, as a foreign object of
// that name does: natively a shared-memory object too small for the region,
// on Windows a named object of another kind.
class BlockedName {
 public:
  explicit BlockedName(const char* name) : name_(name) {
#if defined(_WIN32)
    std::wstring wide(name, name + std::char_traits<char>::length(name));
    handle_ = CreateEventW(nullptr, TRUE, FALSE, wide.c_str());
    ok_ = handle_ != nullptr;
#else
    const std::string posix = qz::platform::section_posix_name(name);
    const int fd = shm_open(posix.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ok_ = fd >= 0 && ftruncate(fd, 16) == 0;
    if (fd >= 0) close(fd);
#endif
  }
  ~BlockedName() {
#if defined(_WIN32)
    if (handle_ != nullptr) CloseHandle(handle_);
#else
    qz::platform::section_remove(name_);
#endif
  }
  BlockedName(const BlockedName&) = delete;
  BlockedName& operator=(const BlockedName&) = delete;
  bool ok() const { return ok_; }

 private:
  const char* name_;
  bool ok_ = false;
#if defined(_WIN32)
  HANDLE handle_ = nullptr;
#endif
};

// The consumer's side of both regions, opened by name, as far as a test needs it.
class Consumer {
 public:
  Consumer() {
    midi_section_ = qz::platform::section_open(qz::midi::kSectionName, qz::midi::kSectionSize);
    midi = static_cast<qz::midi::MidiRegion*>(qz::platform::section_map(midi_section_, qz::midi::kSectionSize));
    audio_section_ = qz::platform::section_open(qz::audio::kSectionName, qz::audio::kSectionSize);
    audio = static_cast<qz::audio::AudioHeader*>(
        qz::platform::section_map(audio_section_, qz::audio::kMidiHeaderPrefix));
  }
  ~Consumer() {
    qz::platform::section_unmap(midi, qz::midi::kSectionSize);
    qz::platform::section_unmap(audio, qz::audio::kMidiHeaderPrefix);
    qz::platform::section_close(midi_section_);
    qz::platform::section_close(audio_section_);
  }
  Consumer(const Consumer&) = delete;
  Consumer& operator=(const Consumer&) = delete;

  // Capture open for kToken, in whichever of the regions is there.
  void open_capture() {
    if (midi != nullptr) midi->header.accepted_owner.store(kToken);
    if (audio == nullptr) return;
    audio->owner_token.store(kToken);
    audio->write_index.store(kWriteIndex);
    audio->capture_deadline.store(qz::platform::tick_ms() + 60'000);
  }
  std::int64_t port_count(int port) const { return midi->header.port_count[port - 1].load(); }

  qz::midi::MidiRegion* midi = nullptr;
  qz::audio::AudioHeader* audio = nullptr;

 private:
  qz::platform::Section* midi_section_ = nullptr;
  qz::platform::Section* audio_section_ = nullptr;
};

void send(void* object, const std::vector<t_atom_long>& bytes) {
  for (t_atom_long b : bytes) ASSERT_TRUE(qz::host::send_int(object, b));
}

// Each test starts from fresh regions (natively the test's own namespace
// keeps them until removed; Windows drops them with their last handle) and
// clean host logs.
class QzmidiPlugin : public testing::Test {
 protected:
  void SetUp() override {
    registration_calls();
    remove_regions();
    qz::host::clear_calls();
    qz::host::clear_console();
  }
  void TearDown() override {
    qz::host::set_object_alloc_fails(false);
    remove_regions();
  }
  static void remove_regions() {
    qz::platform::section_remove(qz::midi::kSectionName);
    qz::platform::section_remove(qz::audio::kSectionName);
  }
};

TEST_F(QzmidiPlugin, RegistersOneIntegerMethodInTheBoxNameSpace) {
  EXPECT_EQ(registration_calls(),
            (Lines{"class_new qzmidi", "class_addmethod int", "gensym box", "class_register box"}));
  const auto info = qz::host::find_class("qzmidi");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->creation_arg_types, std::vector<int>{A_LONG});
  ASSERT_EQ(info->methods.size(), 1u);
  EXPECT_EQ(info->methods[0].name, "int");
  EXPECT_EQ(info->methods[0].arg_types, std::vector<int>{A_LONG});
  EXPECT_EQ(info->name_space, "box");
  EXPECT_FALSE(info->signal_class);
  EXPECT_TRUE(info->has_free_routine);
  EXPECT_FALSE(info->has_menu_routine);
  // The header, two section handles, two views, port and the parser's three words.
  EXPECT_EQ(info->record_size, static_cast<long>(sizeof(t_object) + 4 * sizeof(void*) + 4 * sizeof(std::int32_t)));
}

TEST_F(QzmidiPlugin, PortOutsideOneToEightMakesNoObjectAndCallsNothing) {
  std::vector<t_atom_long> ports = {0, 9, -1, -7, static_cast<t_atom_long>(INTPTR_MIN),
                                    static_cast<t_atom_long>(INTPTR_MAX)};
  // The port is judged on the host integer's full width: these pass as
  // 1 and 8 on their low 32 bits.
  if (sizeof(t_atom_long) > 4) {
    const auto two_to_32 = static_cast<t_atom_long>(std::int64_t{1} << 32);
    ports.insert(ports.end(), {two_to_32 + 1, two_to_32 + 8, -two_to_32 + 1});
  }
  for (t_atom_long port : ports) {
    EXPECT_EQ(qz::host::create_object("qzmidi", port), nullptr) << "port " << port;
  }
  EXPECT_EQ(qz::host::calls(), Lines{});
  EXPECT_EQ(qz::host::console(), Lines{});
#if !defined(_WIN32)
  // Not even a section was opened.
  EXPECT_FALSE(qz::platform::section_remove(qz::midi::kSectionName));
  EXPECT_FALSE(qz::platform::section_remove(qz::audio::kSectionName));
#endif
}

TEST_F(QzmidiPlugin, FailedAllocationMakesNoObjectAndTouchesNoRegion) {
  Consumer consumer;
  qz::host::set_object_alloc_fails(true);
  EXPECT_EQ(qz::host::create_object("qzmidi", 1), nullptr);
  EXPECT_EQ(qz::host::calls(), Lines{"object_alloc"});
  EXPECT_EQ(consumer.midi->header.magic.load(), 0u);
  EXPECT_EQ(consumer.port_count(1), 0);
}

TEST_F(QzmidiPlugin, EachObjectCountsOnItsPortWhileItLives) {
  Consumer consumer;
  consumer.midi->header.magic.store(0x77);  // written again by every creation
  std::vector<void*> objects;
  for (int port = 1; port <= 8; ++port) {
    void* x = qz::host::create_object("qzmidi", port);
    ASSERT_NE(x, nullptr);
    objects.push_back(x);
    EXPECT_EQ(consumer.midi->header.magic.load(), qz::midi::kMagic);
    for (int p = 1; p <= 8; ++p) EXPECT_EQ(consumer.port_count(p), p <= port ? 1 : 0) << "port " << p;
  }
  void* second_on_1 = qz::host::create_object("qzmidi", 1);
  EXPECT_EQ(consumer.port_count(1), 2);
  EXPECT_EQ(qz::host::calls(), Lines(9, "object_alloc"));
  EXPECT_EQ(qz::host::console(), Lines{});

  qz::host::free_object(second_on_1);
  EXPECT_EQ(consumer.port_count(1), 1);
  for (void* x : objects) qz::host::free_object(x);
  for (int p = 1; p <= 8; ++p) EXPECT_EQ(consumer.port_count(p), 0);
  EXPECT_EQ(consumer.midi->header.reserved.load(), 0u);
  EXPECT_EQ(consumer.midi->header.next_sequence.load(), 0u);
}

// Natively a section handle is a descriptor: an object that is freed leaves
// as many open as there were before it was made, its MIDI and its audio
// section handles both closed.
TEST_F(QzmidiPlugin, FreeUnmapsBothViewsAndClosesBothSectionHandles) {
  if (qz::test::open_handle_count() < 0) GTEST_SKIP() << "descriptors are counted natively only";
  Consumer consumer;  // keeps both regions, so that counts differ only by the object's handles
  const int before = qz::test::open_handle_count();
  const long long midi_before = qz::test::mapped_section_bytes(qz::midi::kSectionName);
  const long long audio_before = qz::test::mapped_section_bytes(qz::audio::kSectionName);
  ASSERT_GT(midi_before, 0) << "the consumer's own views are counted";
  ASSERT_GT(audio_before, 0);
  void* x = qz::host::create_object("qzmidi", 4);
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(qz::test::open_handle_count(), before + 2);
  EXPECT_GE(qz::test::mapped_section_bytes(qz::midi::kSectionName), midi_before + static_cast<long long>(qz::midi::kSectionSize));
  EXPECT_GT(qz::test::mapped_section_bytes(qz::audio::kSectionName), audio_before) << "the audio header prefix";
  qz::host::free_object(x);
  EXPECT_EQ(qz::test::open_handle_count(), before);
  EXPECT_EQ(qz::test::mapped_section_bytes(qz::midi::kSectionName), midi_before);
  EXPECT_EQ(qz::test::mapped_section_bytes(qz::audio::kSectionName), audio_before);
}

TEST_F(QzmidiPlugin, PostsCompletedMessagesStampedWithWriteIndexAndOwner) {
  Consumer consumer;
  consumer.open_capture();
  void* x = qz::host::create_object("qzmidi", 3);
  ASSERT_NE(x, nullptr);
  send(x, {0x92, 60, 100, 0xF8, 62});
  consumer.audio->write_index.store(kWriteIndex + 64);
  send(x, {0});

  EXPECT_EQ(posted_messages(*consumer.midi), (std::vector<std::uint32_t>{pack_message(3, 0x92, 60, 100),
                                                                          pack_message(3, 0x92, 62, 0)}));
  const auto first = read_slot(*consumer.midi, 0);
  const auto second = read_slot(*consumer.midi, 1);
  EXPECT_EQ(first.commit, 1u);
  EXPECT_EQ(second.commit, 2u);
  EXPECT_EQ(first.owner, kToken);
  EXPECT_EQ(first.position, kWriteIndex);
  EXPECT_EQ(second.position, kWriteIndex + 64);
  qz::host::free_object(x);
  EXPECT_EQ(qz::host::calls(), Lines{"object_alloc"});
}

TEST_F(QzmidiPlugin, ReadsTheSystemTickForTheDeadline) {
  Consumer consumer;
  consumer.open_capture();
  void* x = qz::host::create_object("qzmidi", 1);
  ASSERT_NE(x, nullptr);
  consumer.audio->capture_deadline.store(qz::platform::tick_ms() - 1000);
  send(x, {0xC1, 5});
  EXPECT_EQ(consumer.midi->header.next_sequence.load(), 0u);
  consumer.audio->capture_deadline.store(qz::platform::tick_ms() + 1000);
  send(x, {6});
  EXPECT_EQ(posted_messages(*consumer.midi), std::vector<std::uint32_t>{pack_message(1, 0xC1, 6, 0)});
  qz::host::free_object(x);
}

TEST_F(QzmidiPlugin, EveryObjectParsesItsOwnStream) {
  Consumer consumer;
  consumer.open_capture();
  void* a = qz::host::create_object("qzmidi", 1);
  void* b = qz::host::create_object("qzmidi", 2);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  send(a, {0x90});
  send(b, {0xC0});
  send(a, {60});
  send(b, {5});
  send(a, {100});
  EXPECT_EQ(posted_messages(*consumer.midi),
            (std::vector<std::uint32_t>{pack_message(2, 0xC0, 5, 0), pack_message(1, 0x90, 60, 100)}));
  qz::host::free_object(a);
  qz::host::free_object(b);
}

// Which region cannot be had, and what creation still does with the other.
struct UnavailableCase {
  const char* name;
  bool block_midi;
  bool block_audio;
};

void PrintTo(const UnavailableCase& c, std::ostream* os) { *os << c.name; }

class QzmidiUnavailable : public QzmidiPlugin, public testing::WithParamInterface<UnavailableCase> {};

TEST_P(QzmidiUnavailable, ReportsOnceAtCreationAndNeverPosts) {
  const UnavailableCase& c = GetParam();
  std::optional<BlockedName> midi_block;
  std::optional<BlockedName> audio_block;
  if (c.block_midi) {
    ASSERT_TRUE(midi_block.emplace(qz::midi::kSectionName).ok());
  }
  if (c.block_audio) {
    ASSERT_TRUE(audio_block.emplace(qz::audio::kSectionName).ok());
  }
  // The consumer reaches whichever region is there.
  Consumer consumer;
  ASSERT_EQ(consumer.midi == nullptr, c.block_midi);
  ASSERT_EQ(consumer.audio == nullptr, c.block_audio);
  consumer.open_capture();

  void* x = qz::host::create_object("qzmidi", 4);
  ASSERT_NE(x, nullptr) << "the object is made all the same";
  EXPECT_EQ(qz::host::calls(), (Lines{"object_alloc", std::string("object_error ") + kUnavailable}));
  EXPECT_EQ(qz::host::console(), Lines{kUnavailable});
  if (!c.block_midi) {
    EXPECT_EQ(consumer.midi->header.magic.load(), qz::midi::kMagic);
    EXPECT_EQ(consumer.port_count(4), 1);
  }

  send(x, {0x90, 60, 100, 61, 101, 0xC0, 1});
  if (!c.block_midi) {
    EXPECT_EQ(consumer.midi->header.next_sequence.load(), 0u);
    EXPECT_EQ(read_slot(*consumer.midi, 0).commit, 0u);
  }
  qz::host::free_object(x);
  if (!c.block_midi) {
    EXPECT_EQ(consumer.port_count(4), 0);
  }
  EXPECT_EQ(qz::host::console(), Lines{kUnavailable}) << "reported once, at creation only";
}

INSTANTIATE_TEST_SUITE_P(Sections, QzmidiUnavailable,
                         testing::Values(UnavailableCase{"AudioMissing", false, true},
                                         UnavailableCase{"MidiMissing", true, false},
                                         UnavailableCase{"BothMissing", true, true}),
                         [](const testing::TestParamInfo<UnavailableCase>& test) { return test.param.name; });

}  // namespace
