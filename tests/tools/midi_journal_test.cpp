// The MIDI journal of a running capture and the MIDI file written whole or
// not at all: what a killed or starved capture leaves must read back.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tools/midi_journal.h"
#include "tools/smf_writer.h"

namespace qz::consumer {

bool operator==(const SmfEvent& a, const SmfEvent& b) {
  return a.frame == b.frame && a.port == b.port && a.status == b.status && a.data1 == b.data1 && a.data2 == b.data2;
}

namespace {

class JournalTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("qz-journal-test-" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string path(const char* name) const { return (dir_ / name).string(); }

  std::vector<char> bytes_of(const std::string& file) const {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  void write_bytes(const std::string& file, const std::vector<char>& bytes) const {
    std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

  std::filesystem::path dir_;
};

const std::vector<SmfEvent> kEvents = {
    {0, 1, 0x90, 60, 100}, {0x1'0000'0001, 8, 0xEF, 0x7F, 0x7F}, {64, 3, 0xC2, 5, 0}, {63, 1, 0x80, 60, 0}};

TEST_F(JournalTest, WhatWasAppendedReadsBackInOrderWhileTheJournalIsStillOpen) {
  const std::string file = path("c.mid.journal");
  MidiJournal journal;
  std::string error;
  ASSERT_TRUE(journal.open(file, 44100, &error)) << error;
  ASSERT_TRUE(journal.append({kEvents[0], kEvents[1]}, &error)) << error;
  ASSERT_TRUE(journal.append({}, &error));
  ASSERT_TRUE(journal.append({kEvents[2], kEvents[3]}, &error)) << error;
  EXPECT_EQ(journal.events(), 4u);

  JournalContents read;
  ASSERT_TRUE(read_journal(file, read, &error)) << error;  // as a killed capture leaves it
  EXPECT_EQ(read.sample_rate, 44100);
  EXPECT_EQ(read.events, kEvents);
  EXPECT_FALSE(read.damaged);

  journal.close(true);
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(JournalTest, ACutOffRecordIsLeftOutAndADamagedOneStopsTheReading) {
  const std::string file = path("c.mid.journal");
  {
    MidiJournal journal;
    ASSERT_TRUE(journal.open(file, 48000, nullptr));
    ASSERT_TRUE(journal.append(kEvents, nullptr));
    journal.close(false);
  }
  const std::vector<char> whole = bytes_of(file);
  constexpr std::size_t kHead = 16;
  constexpr std::size_t kRecord = 16;
  struct Case {
    const char* name;
    std::vector<char> bytes;
    std::size_t events;
    bool damaged;
  };
  auto with = [&](std::size_t at, char value) {
    std::vector<char> b = whole;
    b[at] = value;
    return b;
  };
  const Case cases[] = {
      {"cut in the last record", std::vector<char>(whole.begin(), whole.end() - 5), 3, false},
      {"head only", std::vector<char>(whole.begin(), whole.begin() + kHead), 0, false},
      {"a status byte below 0x80", with(kHead + 2 * kRecord + 9, 0x40), 2, true},
      {"port 0", with(kHead + kRecord + 8, 0), 1, true},
      {"a data byte with its top bit", with(kHead + 10, static_cast<char>(0x80)), 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(file, c.bytes);
    JournalContents read;
    std::string error;
    ASSERT_TRUE(read_journal(file, read, &error)) << error;
    EXPECT_EQ(read.events, std::vector(kEvents.begin(), kEvents.begin() + static_cast<std::ptrdiff_t>(c.events)));
    EXPECT_EQ(read.damaged, c.damaged);
    if (c.damaged) {
      EXPECT_EQ(read.damaged_at, c.events);
    }
  }
}

TEST_F(JournalTest, WhatIsNoJournalIsRefusedWithItsReason) {
  struct Case {
    const char* name;
    std::vector<char> bytes;
    const char* error;
  };
  const std::string file = path("c.mid.journal");
  const Case cases[] = {
      {"empty", {}, "not a qzcapture MIDI journal"},
      {"a MIDI file", {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 1, 0, 2, 0x5D, 0x40, 0, 0}, "not a qzcapture MIDI journal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(file, c.bytes);
    JournalContents read;
    std::string error;
    EXPECT_FALSE(read_journal(file, read, &error));
    EXPECT_EQ(error, file + ": " + c.error);
  }
  std::string error;
  JournalContents read;
  EXPECT_FALSE(read_journal(path("absent.journal"), read, &error));
  EXPECT_NE(error.find("absent.journal: No such file or directory"), std::string::npos) << error;
}

TEST_F(JournalTest, AMidiFileThatCannotBeWrittenLeavesTheOneBeforeUntouched) {
  const std::string file = path("c.mid");
  std::string error;
  ASSERT_TRUE(write_smf(file, {}, 48000, &error)) << error;
  const std::vector<char> before = bytes_of(file);
  // The new file is made beside the old one: where it cannot be, nothing changes.
  std::filesystem::create_directory(file + ".partial");
  EXPECT_FALSE(write_smf(file, kEvents, 48000, &error));
  EXPECT_NE(error.find(file + ": "), std::string::npos) << error;
  EXPECT_EQ(bytes_of(file), before);
  std::filesystem::remove(file + ".partial");
  ASSERT_TRUE(write_smf(file, kEvents, 48000, &error)) << error;
  const std::vector<std::uint8_t> expected = encode_smf(kEvents, 48000);
  EXPECT_EQ(bytes_of(file), std::vector<char>(expected.begin(), expected.end())) << "and a later write replaces it";
  EXPECT_FALSE(std::filesystem::exists(file + ".partial"));
}

}  // namespace
}  // namespace qz::consumer
