// The MIDI journal of a running capture and the MIDI file written whole or
// not at all: what a killed or starved capture leaves must read back.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tools/capture.h"
#include "tools/capture_recovery.h"
#include "tools/midi_journal.h"
#include "tools/smf_writer.h"

namespace qz::consumer {

// Drives the MIDI journal and the recovery built on it with real files in a directory made for
// each test. The tests write a journal, cut or alter its bytes, then read it back or run the
// recovery, comparing status, messages, the MIDI file and whether the journal is still there. A
// shared list of four events is the reference: a result with n events must equal the first n of
// that list, or their encoding at 48000 Hz. Equality of events is defined here, in the events' own
// namespace, so that vectors of them can be compared in expectations.
bool operator==(const SmfEvent& a, const SmfEvent& b) {
  return a.frame == b.frame && a.port == b.port && a.status == b.status && a.data1 == b.data1 && a.data2 == b.data2;
}

namespace {

// Gives each test a directory of its own, made before the body runs and removed with everything in
// it afterwards, so tests can reuse the same file names.
class JournalTest : public testing::Test {
 protected:
  void SetUp() override {
    // The running test's name is part of the directory name, so two tests on this fixture must not
    // share a name if they may run at the same time.
    dir_ = std::filesystem::temp_directory_path() /
           ("qz-journal-test-" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string path(const char* name) const { return (dir_ / name).string(); }

  // Reads through stream buffer iterators, which skip no whitespace and change no byte. A file
  // that can't be opened gives an empty vector, not a failure.
  std::vector<char> bytes_of(const std::string& file) const {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  void write_bytes(const std::string& file, const std::vector<char>& bytes) const {
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes it,
    // so the bytes are in the file before the caller opens it. Earlier content is truncated.
    std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

  std::filesystem::path dir_;
};

// The frames are deliberately out of order (64, then 63), so a reader that sorted would not match.
// The second frame needs more than 32 bits, and its status and data bytes are at the top of their
// ranges. The third is a program change, which has one data byte, so its second is 0.
const std::vector<SmfEvent> kEvents = {
    {0, 1, 0x90, 60, 100}, {0x1'0000'0001, 8, 0xEF, 0x7F, 0x7F}, {64, 3, 0xC2, 5, 0}, {63, 1, 0x80, 60, 0}};

TEST_F(JournalTest, WhatWasAppendedReadsBackInOrderWhileTheJournalIsStillOpen) {
  const std::string file = path("c.mid.journal");
  MidiJournal journal;
  std::string error;
  ASSERT_TRUE(journal.open(file, 44100, &error)) << error;
  ASSERT_TRUE(journal.append({kEvents[0], kEvents[1]}, &error)) << error;
  // An empty batch must succeed and add nothing: the count below is still 4.
  ASSERT_TRUE(journal.append({}, &error));
  ASSERT_TRUE(journal.append({kEvents[2], kEvents[3]}, &error)) << error;
  EXPECT_EQ(journal.events(), 4u);

  JournalContents read;
  // The journal has not been closed yet, so this passes only if append has already brought its
  // records to where another reader of the file sees them.
  ASSERT_TRUE(read_journal(file, read, &error)) << error;  // as a killed capture leaves it
  EXPECT_EQ(read.sample_rate, 44100);
  EXPECT_EQ(read.events, kEvents);
  EXPECT_FALSE(read.damaged);

  // Closing with true deletes the journal; the next test closes with false to keep the file for
  // reading.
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
  constexpr std::size_t kHead = 24;
  constexpr std::size_t kRecord = 16;
  // The events field is how many leading entries of kEvents must be read back. For a damaged case
  // it is also the index of the bad record, as records count from 0.
  struct Case {
    const char* name;
    std::vector<char> bytes;
    std::size_t events;
    bool damaged;
  };
  // Changes one byte in a fresh copy, so no case carries over another's damage.
  auto with = [&](std::size_t at, char value) {
    std::vector<char> b = whole;
    b[at] = value;
    return b;
  };
  // A record holds the frame in bytes 0 to 7, then port at 8, status at 9 and the first data byte
  // at 10. The whole file is 24 + 4 * 16 = 88 bytes; cutting 5 leaves three full records and 11
  // bytes of the fourth. The status case changes byte 24 + 32 + 9 = 65, in record 2, so two events
  // come before it.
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
    // Damage in a record is not a failed read: the call still returns true and gives the events
    // before it, with the damage told in the contents.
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
  // Neither case starts with the journal's magic. The second is a valid start of a MIDI file, the
  // likeliest wrong file to be passed.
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
  // A file that can't be opened must give the system's reason, not the message for a wrong format.
  EXPECT_FALSE(read_journal(path("absent.journal"), read, &error));
  EXPECT_NE(error.find("absent.journal: No such file or directory"), std::string::npos) << error;
}

TEST_F(JournalTest, AMidiFileThatCannotBeWrittenLeavesTheOneBeforeUntouched) {
  const std::string file = path("c.mid");
  std::string error;
  ASSERT_TRUE(create_smf(file, {}, 48000, FileCreation::kNew, &error)) << error;
  const std::vector<char> before = bytes_of(file);
  // The new file is made beside the old one and renamed over it: a file
  // that cannot take its place (a directory there now) changes nothing
  // and leaves nothing beside.
  const std::string moved = path("moved.mid");
  // The old file is moved aside, not deleted, so that it can be put back and compared byte for
  // byte after the failed write.
  std::filesystem::rename(file, moved);
  std::filesystem::create_directory(file);
  EXPECT_FALSE(write_smf(file, kEvents, 48000, &error));
  EXPECT_NE(error.find(file + ": "), std::string::npos) << error;
  // This removes a directory only if it is empty, and throws otherwise, so it also shows that the
  // failed write put nothing inside.
  std::filesystem::remove(file);
  std::filesystem::rename(moved, file);
  EXPECT_EQ(bytes_of(file), before);
  // One entry means that the restored file is alone: no temporary file stayed behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), std::filesystem::directory_iterator()), 1);
  ASSERT_TRUE(write_smf(file, kEvents, 48000, &error)) << error;
  const std::vector<std::uint8_t> expected = encode_smf(kEvents, 48000);
  EXPECT_EQ(bytes_of(file), std::vector<char>(expected.begin(), expected.end())) << "and a later write replaces it";
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), std::filesystem::directory_iterator()), 1);
}

// --recover on a journal that was cut, changed or added to: it never reports
// success for what it could not check, writes exactly the events before the
// first damaged record, keeps the journal and says where it stopped.
class RecoveryTest : public JournalTest {
 protected:
  // What one recovery left behind, gathered after it returned. The midi bytes stay empty when no
  // file was written, so check midi_written to tell that from an empty file.
  struct Outcome {
    int status = -1;
    std::string messages;
    std::string summary;
    bool midi_written = false;
    std::vector<char> midi;
    bool journal_kept = false;
  };
  // Runs one recovery on the given journal bytes. It can be called repeatedly in a test, as it
  // sets up both files anew each time.
  Outcome recover(const std::vector<char>& journal) {
    const std::string midi = path("c.mid");
    // A MIDI file from an earlier call would otherwise make midi_written true for a recovery that
    // wrote none.
    std::filesystem::remove(midi);
    write_bytes(midi + ".journal", journal);
    std::FILE* messages = std::tmpfile();
    std::FILE* summary = std::tmpfile();
    Outcome o;
    o.status = recover_capture(midi, messages, summary);
    o.messages = text_of(messages);
    o.summary = text_of(summary);
    o.midi_written = std::filesystem::exists(midi);
    if (o.midi_written) o.midi = bytes_of(midi);
    o.journal_kept = std::filesystem::exists(midi + ".journal");
    return o;
  }
  // Rewinds first because the recovery left the position at the end of its output. It also closes
  // the file, so a handle can be passed here only once.
  static std::string text_of(std::FILE* file) {
    std::string text;
    std::rewind(file);
    for (int c; (c = std::fgetc(file)) != EOF;) text.push_back(static_cast<char>(c));
    std::fclose(file);
    return text;
  }
  // Makes the journal with the real writer, so its head and record checks are right even for
  // events or rates that recovery must refuse. The expectations are non-fatal because a fatal one
  // can't be used in a function that returns a value.
  std::vector<char> journal_of(const std::vector<SmfEvent>& events, std::int64_t rate) {
    const std::string file = path("made.journal");
    MidiJournal journal;
    // Replacing is needed because loops call this several times in one test and the file of the
    // call before is still there.
    EXPECT_TRUE(journal.open(file, rate, nullptr, FileCreation::kReplace));
    EXPECT_TRUE(journal.append(events, nullptr));
    journal.close(false);
    return bytes_of(file);
  }
  // The rate is fixed at 48000, so the result can be compared only with journals made at that
  // rate.
  static std::vector<char> smf_of(std::size_t first_events) {
    const auto bytes = encode_smf(std::vector(kEvents.begin(), kEvents.begin() + static_cast<std::ptrdiff_t>(first_events)), 48000);
    return {bytes.begin(), bytes.end()};
  }
  // Takes the index of the first bad record, which equals the number of events saved. For record 2
  // the message must name byte 24 + 2 * 16 = 56 and 2 events. It applies to the 24-byte head only.
  void expect_stopped_at(const Outcome& o, std::size_t record) {
    EXPECT_EQ(o.status, kCaptureDamagedJournal) << o.messages;
    EXPECT_TRUE(o.journal_kept);
    ASSERT_TRUE(o.midi_written);
    EXPECT_EQ(o.midi, smf_of(record)) << "exactly the events before the damaged record";
    const std::string where = "damaged at record " + std::to_string(record) + " (byte " +
                              std::to_string(kHead + record * kRecord) + "): recovery stopped there; the " +
                              std::to_string(record) + " events before it are in ";
    EXPECT_NE(o.messages.find(where), std::string::npos) << o.messages;
    EXPECT_NE(o.summary.find("recovered " + std::to_string(record) + " events"), std::string::npos) << o.summary;
  }
  static constexpr std::size_t kMagic = 8;
  static constexpr std::size_t kHead = 24;
  static constexpr std::size_t kRecord = 16;
};

TEST_F(RecoveryTest, AJournalCutAtAnyByteRecoversItsWholeRecordsAsAKilledCaptureLeavesThem) {
  const std::vector<char> whole = journal_of(kEvents, 48000);
  ASSERT_EQ(whole.size(), kHead + kEvents.size() * kRecord);
  // Runs from an empty file up to and including the uncut one, so every boundary between head and
  // records is crossed.
  for (std::size_t size = 0; size <= whole.size(); ++size) {
    SCOPED_TRACE(size);
    const Outcome o = recover(std::vector(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(size)));
    if (size < kMagic) {
      EXPECT_EQ(o.status, kCaptureFileError);
      EXPECT_NE(o.messages.find("not a qzcapture MIDI journal"), std::string::npos) << o.messages;
      EXPECT_FALSE(o.midi_written);
      EXPECT_TRUE(o.journal_kept);
      continue;
    }
    if (size < kHead) {  // our magic, the head cut short: damage, with no rate to place an event by
      EXPECT_EQ(o.status, kCaptureDamagedJournal) << o.messages;
      EXPECT_NE(o.messages.find("is damaged in its head (bytes 0 to 23)"), std::string::npos) << o.messages;
      EXPECT_FALSE(o.midi_written);
      EXPECT_TRUE(o.journal_kept);
      continue;
    }
    // A record cut short is the one a kill interrupted: not damage.
    EXPECT_EQ(o.status, kCaptureOk) << o.messages;
    // Integer division drops the partial record: a cut at 60 bytes gives (60 - 24) / 16 = 2
    // events. At exactly 24 bytes the result is a MIDI file of no events, still a success.
    EXPECT_EQ(o.midi, smf_of((size - kHead) / kRecord));
    EXPECT_FALSE(o.journal_kept);
  }
}

TEST_F(RecoveryTest, AChangedByteAnywhereStopsRecoveryAtItsRecordAndKeepsTheJournal) {
  const std::vector<char> whole = journal_of(kEvents, 48000);
  for (std::size_t at = 0; at < whole.size(); ++at) {
    // None of the masks is 0, so the byte always changes. Flipping the lowest bit often leaves a
    // valid message, such as note 60 becoming 61, which only the record's check can reveal.
    for (const int flip : {0x01, 0x80, 0xFF}) {
      SCOPED_TRACE("byte " + std::to_string(at) + " ^ " + std::to_string(flip));
      std::vector<char> changed = whole;
      changed[at] = static_cast<char>(static_cast<unsigned char>(changed[at]) ^ flip);
      const Outcome o = recover(changed);
      if (at < 8) {  // the magic: no journal of ours
        EXPECT_EQ(o.status, kCaptureFileError);
        EXPECT_FALSE(o.midi_written);
        EXPECT_TRUE(o.journal_kept);
      } else if (at < kHead) {
        EXPECT_EQ(o.status, kCaptureDamagedJournal);
        EXPECT_NE(o.messages.find("is damaged in its head (bytes 0 to 23): no event can be placed; the journal is kept"),
                  std::string::npos)
            << o.messages;
        EXPECT_FALSE(o.midi_written);
        EXPECT_TRUE(o.journal_kept);
      } else {
        // Maps a byte to its record: byte 55 gives 31 / 16 = 1, byte 56 gives 32 / 16 = 2.
        expect_stopped_at(o, (at - kHead) / kRecord);
      }
    }
  }
}

TEST_F(RecoveryTest, RecordsLostDoubledOrSwappedAreSeenWhereTheyBreakTheOrder) {
  const std::vector<char> whole = journal_of(kEvents, 48000);
  const auto record = [&](std::size_t k) {
    return std::vector(whole.begin() + static_cast<std::ptrdiff_t>(kHead + k * kRecord),
                       whole.begin() + static_cast<std::ptrdiff_t>(kHead + (k + 1) * kRecord));
  };
  // Builds a journal from the original head and unaltered copies of the records in the given
  // order. Each record is intact in itself, so only its place can show that something is wrong.
  const auto joined = [&](std::initializer_list<std::size_t> order) {
    std::vector<char> b(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(kHead));
    for (std::size_t k : order) {
      const auto r = record(k);
      b.insert(b.end(), r.begin(), r.end());
    }
    return b;
  };
  // Record 2 now stands at place 1, so recovery stops there. Records lost from the end can't be
  // seen this way: that file looks like one cut by a kill.
  expect_stopped_at(recover(joined({0, 2, 3})), 1);
  expect_stopped_at(recover(joined({0, 1, 1, 2, 3})), 2);
  expect_stopped_at(recover(joined({1, 0, 2, 3})), 0);
}

TEST_F(RecoveryTest, GarbageAfterTheLastRecordIsDamageOnceItFillsARecord) {
  const std::vector<char> whole = journal_of(kEvents, 48000);
  // A fixed seed makes a failure repeatable. It is not reset between lengths, so each length gets
  // different bytes.
  unsigned seed = 12345;
  for (std::size_t extra = 1; extra <= 3 * kRecord; ++extra) {
    SCOPED_TRACE(extra);
    std::vector<char> b = whole;
    for (std::size_t i = 0; i < extra; ++i) {
      seed = seed * 1103515245u + 12345u;
      // Takes higher bits, since the low bits of such a generator repeat after a short period.
      b.push_back(static_cast<char>(seed >> 16));
    }
    const Outcome o = recover(b);
    if (extra < kRecord) {
      EXPECT_EQ(o.status, kCaptureOk) << "as a record cut short";
      EXPECT_EQ(o.midi, smf_of(kEvents.size()));
    } else {
      // The garbage begins at place 4, right after the last good record, so all four events must
      // be saved however much follows.
      expect_stopped_at(o, kEvents.size());
    }
  }
}

// A journal made to pass every check with a frame no capture reaches (past
// a year at 768 kHz): damage, found before any memory is asked for the
// empty time before it.
TEST_F(RecoveryTest, AFrameBeyondAnyCaptureIsDamageNotAnAllocation) {
  // This is 24,286,003,200,000 frames, and the suffix keeps the product from overflowing int. The
  // limit counts frames whatever the journal's rate: it holds unchanged for the 48000 Hz journals
  // made here.
  const std::uint64_t year = 366ull * 24 * 3600 * 768000;
  for (const std::uint64_t frame : {year + 1, std::uint64_t{1} << 62, ~std::uint64_t{0}}) {
    SCOPED_TRACE(frame);
    std::vector<SmfEvent> events = kEvents;
    events[2].frame = frame;
    expect_stopped_at(recover(journal_of(events, 48000)), 2);
  }
  std::vector<SmfEvent> events = kEvents;
  // The limit itself is still accepted; one frame more, above, is damage.
  events[2].frame = year;
  const Outcome o = recover(journal_of(events, 48000));
  EXPECT_EQ(o.status, kCaptureOk) << "a year is still a capture: " << o.messages;
}

TEST_F(RecoveryTest, TheSampleRateBoundsOfAJournalAreInclusive) {
  // Only status is checked here, because the expected MIDI bytes are built for 48000 Hz.
  for (const std::int64_t rate : {1, 768000}) {
    const Outcome o = recover(journal_of(kEvents, rate));
    EXPECT_EQ(o.status, kCaptureOk) << rate << ": " << o.messages;
  }
  for (const std::int64_t rate : {0, 768001}) {
    const Outcome o = recover(journal_of(kEvents, rate));
    // These heads are intact, so a rate out of bounds is a file error, not the damaged journal
    // status that a broken head gives.
    EXPECT_EQ(o.status, kCaptureFileError) << rate;
    EXPECT_NE(o.messages.find("names a sample rate of " + std::to_string(rate) + " Hz"), std::string::npos)
        << o.messages;
  }
}

// Journals written before records carried a check recover as they always
// did; a record that is no channel message still stops them.
TEST_F(RecoveryTest, AJournalOfTheFirstVersionRecoversWithoutChecks) {
  // Built by hand because the writer makes the current format. The head is 16 bytes here, not 24:
  // the magic, then the rate in eight bytes, lowest first (0xBB80 is 48000).
  std::vector<char> v1 = {'Q', 'Z', 'M', 'J', 'R', 'N', '0', '1', static_cast<char>(0x80), static_cast<char>(0xBB),
                          0, 0, 0, 0, 0, 0};  // 48000 Hz
  for (const SmfEvent& e : kEvents) {
    // Writes the frame lowest byte first: 0x1'0000'0001 becomes 01 00 00 00 01 00 00 00.
    for (int i = 0; i < 8; ++i) v1.push_back(static_cast<char>(e.frame >> (8 * i)));
    // Four message bytes and four zeros bring the record to 16 bytes.
    v1.insert(v1.end(), {static_cast<char>(e.port), static_cast<char>(e.status), static_cast<char>(e.data1),
                         static_cast<char>(e.data2), 0, 0, 0, 0});
  }
  const Outcome whole = recover(v1);
  EXPECT_EQ(whole.status, kCaptureOk) << whole.messages;
  EXPECT_EQ(whole.midi, smf_of(kEvents.size()));
  EXPECT_FALSE(whole.journal_kept);
  v1[16 + 2 * 16 + 9] = 0x40;  // record 2's status byte
  const Outcome damaged = recover(v1);
  EXPECT_EQ(damaged.status, kCaptureDamagedJournal);
  EXPECT_EQ(damaged.midi, smf_of(2));
  EXPECT_TRUE(damaged.journal_kept);
  // Byte 48 is 16 + 2 * 16, the start of the record and not the changed byte at 57. The current
  // format would give 56.
  EXPECT_NE(damaged.messages.find("damaged at record 2 (byte 48)"), std::string::npos) << damaged.messages;
}

}  // namespace
}  // namespace qz::consumer
