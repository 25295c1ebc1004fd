// The MIDI tap logic against plain in-memory regions and a chosen clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bridge/audio_region.h"
#include "bridge/midi_region.h"
#include "qzmidi/midi_tap.h"
#include "tests/qzmidi/midi_events.h"

namespace {

using qz::audio::AudioHeader;
using qz::midi::ByteParser;
using qz::midi::MidiRegion;
using qz::midi::pack_message;
using qz::midi::test::posted_messages;
using qz::midi::test::read_slot;
using qz::midi::test::SlotFields;
using qz::midi::test::write_slot;

constexpr std::uint64_t kToken = 0x1234'5678'9ABC'DEF1;
constexpr std::uint64_t kNow = 5'000'000;
constexpr std::uint64_t kWriteIndex = 0x0000'0123'4567'89AB;

// The clock the logic reads, and how often it read it.
std::atomic<std::uint64_t> fake_now{kNow};
std::atomic<int> tick_reads{0};
std::uint64_t fake_tick() {
  tick_reads.fetch_add(1);
  return fake_now.load();
}

// Both views, zero-filled like freshly created sections, with capture open
// for kToken unless a test says otherwise.
struct Regions {
  Regions() {
    fake_now = kNow;
    tick_reads = 0;
    open_capture();
  }
  void open_capture(std::uint64_t token = kToken) {
    audio->owner_token.store(token);
    midi->header.accepted_owner.store(token);
    audio->capture_deadline.store(kNow + 1000);
    audio->write_index.store(kWriteIndex);
  }
  void feed(ByteParser& parser, std::int32_t port, const std::vector<std::int64_t>& bytes) {
    for (std::int64_t b : bytes) qz::midi::receive_int(parser, port, b, audio.get(), midi.get(), fake_tick);
  }
  std::unique_ptr<AudioHeader> audio = std::make_unique<AudioHeader>();
  std::unique_ptr<MidiRegion> midi = std::make_unique<MidiRegion>();
};

std::vector<unsigned char> bytes_of(const MidiRegion& region) {
  const auto* p = reinterpret_cast<const unsigned char*>(&region);
  return std::vector<unsigned char>(p, p + sizeof(region));
}

// Gives every byte of the MIDI region a value that the tap would never write,
// so that "unchanged" compares something.
void scribble(MidiRegion& region) {
  region.header.magic.store(0x1111);
  region.header.reserved.store(0xDEAD'BEEF'DEAD'BEEF);
  for (auto& count : region.header.port_count) count.store(3);
  for (std::uint64_t s = 0; s < qz::midi::kRingSlots; ++s)
    write_slot(region, s, SlotFields{s + 7, ~s, s * 3, static_cast<std::uint32_t>(s) | 0x5000'0000u, 0xA5A5'A5A5});
}

// Cases print and are named by their name.
template <typename Case>
void print_case(const Case& c, std::ostream* os) {
  *os << c.name;
}

template <typename Case>
std::string case_name(const testing::TestParamInfo<Case>& test) {
  return test.param.name;
}

// --- Parsing: byte sequences and the messages that land in the ring -------

struct ParserCase {
  const char* name;
  std::int32_t port;
  std::vector<std::int64_t> bytes;
  std::vector<std::uint32_t> messages;  // packed, in ring order
};

void PrintTo(const ParserCase& c, std::ostream* os) { print_case(c, os); }

class ParserTest : public testing::TestWithParam<ParserCase> {};

TEST_P(ParserTest, PostsExactlyTheCompletedMessages) {
  const ParserCase& c = GetParam();
  Regions r;
  ByteParser parser;
  r.feed(parser, c.port, c.bytes);
  EXPECT_EQ(posted_messages(*r.midi), c.messages);
  for (std::uint64_t s = 0; s < c.messages.size(); ++s) {
    const SlotFields slot = read_slot(*r.midi, s);
    EXPECT_EQ(slot.commit, s + 1);
    EXPECT_EQ(slot.owner, kToken);
    EXPECT_EQ(slot.position, kWriteIndex);
  }
}

constexpr std::int64_t kInt64Min = INT64_MIN;

INSTANTIATE_TEST_SUITE_P(
    ByteStreams, ParserTest,
    testing::Values(
        ParserCase{"NoteOn", 2, {0x90, 60, 100}, {pack_message(2, 0x90, 60, 100)}},
        ParserCase{"RunningStatusStartsANewMessage",
                   2,
                   {0x90, 60, 100, 62, 0},
                   {pack_message(2, 0x90, 60, 100), pack_message(2, 0x90, 62, 0)}},
        ParserCase{"ProgramChangeTakesOneDataByte",
                   1,
                   {0xC5, 7, 9},
                   {pack_message(1, 0xC5, 7, 0), pack_message(1, 0xC5, 9, 0)}},
        ParserCase{"ChannelPressureTakesOneDataByte", 1, {0xD3, 5}, {pack_message(1, 0xD3, 5, 0)}},
        ParserCase{"RealTimeByteInsideMessageIsTransparent",
                   1,
                   {0x90, 60, 0xF8, 100},
                   {pack_message(1, 0x90, 60, 100)}},
        ParserCase{"EveryRealTimeByteKeepsRunningStatus",
                   3,
                   {0xB1, 0xF8, 1, 0xF9, 2, 0xFA, 3, 0xFB, 4, 0xFC, 5, 0xFD, 6, 0xFE, 7, 0xFF, 8},
                   {pack_message(3, 0xB1, 1, 2), pack_message(3, 0xB1, 3, 4), pack_message(3, 0xB1, 5, 6),
                    pack_message(3, 0xB1, 7, 8)}},
        ParserCase{"SystemExclusiveEndsRunningStatus", 1, {0xF0, 1, 2, 0xF7, 60}, {}},
        ParserCase{"SystemExclusiveAfterAMessageStopsItsRunningStatus",
                   4,
                   {0x90, 60, 100, 0xF0, 1, 2, 0xF7, 60, 61},
                   {pack_message(4, 0x90, 60, 100)}},
        ParserCase{"DataBeforeAnyStatusIsIgnored", 1, {60, 100, 0x90, 61, 62}, {pack_message(1, 0x90, 61, 62)}},
        ParserCase{"StatusByteDiscardsWaitingDataByte",
                   1,
                   {0x90, 60, 0x80, 64, 0},
                   {pack_message(1, 0x80, 64, 0)}},
        ParserCase{"SystemCommonDiscardsWaitingDataByte", 1, {0x90, 60, 0xF1, 100}, {}},
        ParserCase{"TuneRequestEndsRunningStatus", 1, {0xE0, 0xF6, 1, 2}, {}},
        ParserCase{"NegativeAndOverRangeValuesAreIgnored",
                   1,
                   {0xB0, 7, -1, 256, 0xFF, 127},
                   {pack_message(1, 0xB0, 7, 127)}},
        // Values whose low byte looks like a status or data byte are still not bytes.
        ParserCase{"WideValuesAreNotTruncatedToBytes",
                   1,
                   {0x90, 0x1'0000'0080, 60, -0x70, kInt64Min, 0x1'0000'0000, 100},
                   {pack_message(1, 0x90, 60, 100)}},
        ParserCase{"RunningStatusAfterOneByteMessages",
                   8,
                   {0xCF, 0, 127, 0xDF, 64},
                   {pack_message(8, 0xCF, 0, 0), pack_message(8, 0xCF, 127, 0), pack_message(8, 0xDF, 64, 0)}},
        ParserCase{"LowestAndHighestChannelStatuses",
                   5,
                   {0x80, 0, 0, 0xEF, 127, 127},
                   {pack_message(5, 0x80, 0, 0), pack_message(5, 0xEF, 127, 127)}},
        ParserCase{"RepeatedStatusRestartsTheMessage", 6, {0xA2, 1, 0xA2, 2, 3}, {pack_message(6, 0xA2, 2, 3)}}),
    case_name<ParserCase>);

TEST(ParserState, FollowsTheThreeStates) {
  struct Step {
    std::vector<std::int64_t> bytes;
    ByteParser after;  // running status, first data, first data pending
  };
  const Step steps[] = {
      {{0x93}, {0x93, 0, 0}},              // running status, nothing waiting
      {{21}, {0x93, 21, 1}},               // first data byte waits
      {{0xF8, 0x100, -5}, {0x93, 21, 1}},  // real-time and out-of-range values change nothing
      {{22}, {0x93, 21, 0}},               // message complete, running status stays
      {{23, 0xB4}, {0xB4, 23, 0}},         // a status byte drops the waiting byte
      {{0xF2}, {0, 23, 0}},                // system common: no running status
      {{24}, {0, 23, 0}},                  // data without status: ignored
  };
  Regions r;
  ByteParser p;
  for (const Step& step : steps) {
    r.feed(p, 1, step.bytes);
    EXPECT_EQ(p.running_status, step.after.running_status) << "after byte " << step.bytes.back();
    EXPECT_EQ(p.first_data, step.after.first_data) << "after byte " << step.bytes.back();
    EXPECT_EQ(p.first_data_pending, step.after.first_data_pending) << "after byte " << step.bytes.back();
  }
}

// --- Gates: when a completed message is posted ----------------------------

struct GateCase {
  const char* name;
  std::uint64_t owner;
  std::uint64_t accepted;
  std::uint64_t deadline;
  bool posts;
  bool reads_tick;  // the clock is read only once the owner gates have passed
};

void PrintTo(const GateCase& c, std::ostream* os) { print_case(c, os); }

class GateTest : public testing::TestWithParam<GateCase> {};

TEST_P(GateTest, PostsOnlyWhileCaptureIsOpenForTheAcceptedOwner) {
  const GateCase& c = GetParam();
  Regions r;
  scribble(*r.midi);
  r.midi->header.next_sequence.store(41);
  r.audio->owner_token.store(c.owner);
  r.midi->header.accepted_owner.store(c.accepted);
  r.audio->capture_deadline.store(c.deadline);
  const std::vector<unsigned char> before = bytes_of(*r.midi);

  ByteParser parser;
  r.feed(parser, 1, {0x90, 60, 100});
  EXPECT_EQ(tick_reads.load(), c.reads_tick ? 1 : 0);
  if (c.posts) {
    EXPECT_EQ(r.midi->header.next_sequence.load(), 42u);
    const SlotFields slot = read_slot(*r.midi, 41);
    EXPECT_EQ(slot.commit, 42u);
    EXPECT_EQ(slot.message, pack_message(1, 0x90, 60, 100));
    EXPECT_EQ(slot.owner, c.owner);
  } else {
    EXPECT_TRUE(bytes_of(*r.midi) == before) << "a message stopped by a gate changed the MIDI region";
  }

  // The parser advanced all the same: running status holds, nothing waits.
  EXPECT_EQ(parser.running_status, 0x90);
  EXPECT_EQ(parser.first_data_pending, 0);
  r.open_capture();
  r.feed(parser, 1, {61, 62});
  const SlotFields next = read_slot(*r.midi, r.midi->header.next_sequence.load() - 1);
  EXPECT_EQ(next.message, pack_message(1, 0x90, 61, 62));
}

INSTANTIATE_TEST_SUITE_P(
    Capture, GateTest,
    testing::Values(GateCase{"OpenPosts", kToken, kToken, kNow + 1000, true, true},
                    GateCase{"NoOwner", 0, 0, kNow + 1000, false, false},
                    GateCase{"NoOwnerButAcceptedSet", 0, kToken, kNow + 1000, false, false},
                    GateCase{"AcceptedDiffers", kToken, kToken + 2, kNow + 1000, false, false},
                    GateCase{"NothingAccepted", kToken, 0, kNow + 1000, false, false},
                    GateCase{"DeadlinePast", kToken, kToken, kNow - 1, false, true},
                    GateCase{"DeadlineEqualToNowPosts", kToken, kToken, kNow, true, true},
                    GateCase{"DeadlineZero", kToken, kToken, 0, false, true},
                    GateCase{"DeadlineTopBitSetIsPast", kToken, kToken, 0x8000'0000'0000'0000, false, true},
                    GateCase{"DeadlineAllOnesIsPast", kToken, kToken, ~std::uint64_t{0}, false, true},
                    GateCase{"DeadlineMoreThan3000AheadPosts", kToken, kToken, kNow + 3001, true, true},
                    GateCase{"DeadlineFarAheadPosts", kToken, kToken, 0x7FFF'FFFF'FFFF'FFFF, true, true}),
    case_name<GateCase>);

TEST(Gates, MissingViewsPostNothingAndReadNoClock) {
  Regions r;
  ByteParser without_audio;
  for (std::int64_t b : {0x90, 60, 100, 61})
    qz::midi::receive_int(without_audio, 1, b, nullptr, r.midi.get(), fake_tick);
  EXPECT_EQ(r.midi->header.next_sequence.load(), 0u);
  EXPECT_EQ(read_slot(*r.midi, 0).commit, 0u);

  ByteParser without_midi;
  for (std::int64_t b : {0x90, 60, 100, 61}) qz::midi::receive_int(without_midi, 1, b, r.audio.get(), nullptr, fake_tick);
  EXPECT_EQ(tick_reads.load(), 0);
  // Both parsers went on: running status 0x90 with 61 waiting.
  for (const ByteParser& p : {without_audio, without_midi}) {
    EXPECT_EQ(p.running_status, 0x90);
    EXPECT_EQ(p.first_data, 61);
    EXPECT_EQ(p.first_data_pending, 1);
  }
}

TEST(Gates, BytesAboveF7NeverReadTheClock) {
  Regions r;
  ByteParser parser;
  r.feed(parser, 1, {0x90, 60});
  r.feed(parser, 1, {0xF8, 0xFE, 0xFF, -1, 1000});
  EXPECT_EQ(tick_reads.load(), 0);
  r.feed(parser, 1, {100});
  EXPECT_EQ(tick_reads.load(), 1);
}

// --- Slots: placement, commit words and stamped fields ---------------------

TEST(Slots, FirstEventHasSequenceZeroAndCommitOne) {
  Regions r;
  scribble(*r.midi);
  r.midi->header.next_sequence.store(0);
  const std::vector<unsigned char> before = bytes_of(*r.midi);
  ByteParser parser;
  r.feed(parser, 7, {0x91, 1, 2});

  EXPECT_EQ(r.midi->header.next_sequence.load(), 1u);
  const SlotFields slot = read_slot(*r.midi, 0);
  EXPECT_EQ(slot.commit, 1u);
  EXPECT_EQ(slot.owner, kToken);
  EXPECT_EQ(slot.position, kWriteIndex);
  EXPECT_EQ(slot.message, pack_message(7, 0x91, 1, 2));
  EXPECT_EQ(slot.reserved, 0xA5A5'A5A5u) << "the reserved bytes of a slot are never written";
  EXPECT_EQ(read_slot(*r.midi, 1).commit, 8u);

  // Only next sequence and the first 28 bytes of slot 0 changed: magic, the
  // reserved header word and the port counts are the glue's or nobody's.
  std::vector<unsigned char> after = bytes_of(*r.midi);
  const std::size_t slot0 = qz::midi::kRingOffset;
  std::copy_n(before.begin() + slot0, qz::midi::kSlotReservedOffset, after.begin() + slot0);
  std::copy_n(before.begin() + qz::midi::kNextSequenceOffset, 8, after.begin() + qz::midi::kNextSequenceOffset);
  EXPECT_TRUE(after == before);
}

TEST(Slots, EventRingLengthLaterReusesSlotZero) {
  Regions r;
  write_slot(*r.midi, 0, SlotFields{1, 99, 98, 97, 0});
  r.midi->header.next_sequence.store(qz::midi::kRingSlots - 1);
  ByteParser parser;
  r.feed(parser, 1, {0xC0, 10, 11});

  EXPECT_EQ(r.midi->header.next_sequence.load(), qz::midi::kRingSlots + 1);
  const SlotFields last = read_slot(*r.midi, qz::midi::kRingSlots - 1);
  EXPECT_EQ(last.commit, qz::midi::kRingSlots);
  EXPECT_EQ(last.message, pack_message(1, 0xC0, 10, 0));
  const SlotFields first = read_slot(*r.midi, 0);
  EXPECT_EQ(first.commit, 262'145u);
  EXPECT_EQ(first.message, pack_message(1, 0xC0, 11, 0));
  EXPECT_EQ(first.owner, kToken);
  EXPECT_EQ(first.position, kWriteIndex);
  EXPECT_EQ(read_slot(*r.midi, 1).commit, 0u);
}

// A slot reused for event s + 262,144 while a reader may read it, seen
// between every two writes of the posting: the commit word is 0 from before
// the first field changes until the last one is in place, so that no reader
// ever finds the old commit word over new fields.
TEST(Slots, ReusedSlotReadsAsInFluxFromItsFirstFieldToItsLast) {
  using qz::midi::HookedPostSteps;
  using qz::midi::PostStep;
  Regions r;
  const SlotFields old_event{1, 99, 98, 97, 0};
  write_slot(*r.midi, 0, old_event);
  r.midi->header.next_sequence.store(qz::midi::kRingSlots);
  struct Seen {
    PostStep step;
    SlotFields slot;
  };
  struct Record {
    MidiRegion* midi;
    std::vector<Seen> seen;
  } record{r.midi.get(), {}};
  HookedPostSteps::context = &record;
  HookedPostSteps::hook = [](PostStep step, void* context) {
    auto* rec = static_cast<Record*>(context);
    rec->seen.push_back({step, read_slot(*rec->midi, 0)});
  };
  const bool posted = qz::midi::post_message<HookedPostSteps>(r.audio.get(), r.midi.get(), 3, 0x93, 64, 65, fake_tick);
  HookedPostSteps::hook = nullptr;
  ASSERT_TRUE(posted);

  const SlotFields new_event{qz::midi::kRingSlots + 1, kToken, kWriteIndex, pack_message(3, 0x93, 64, 65), 0};
  // Before each step: the commit word, and which fields are new already.
  struct Expected {
    PostStep step;
    std::uint64_t commit;
    bool position_new;
    bool owner_new;
    bool message_new;
  };
  const Expected expected[] = {
      {PostStep::kClearCommit, old_event.commit, false, false, false},
      {PostStep::kPosition, 0, false, false, false},
      {PostStep::kOwner, 0, true, false, false},
      {PostStep::kMessage, 0, true, true, false},
      {PostStep::kCommit, 0, true, true, true},
  };
  ASSERT_EQ(record.seen.size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i);
    const Expected& e = expected[i];
    const SlotFields& f = record.seen[i].slot;
    EXPECT_EQ(record.seen[i].step, e.step);
    EXPECT_EQ(f.commit, e.commit);
    EXPECT_EQ(f.position, e.position_new ? new_event.position : old_event.position);
    EXPECT_EQ(f.owner, e.owner_new ? new_event.owner : old_event.owner);
    EXPECT_EQ(f.message, e.message_new ? new_event.message : old_event.message);
  }
  const SlotFields after = read_slot(*r.midi, 0);
  EXPECT_EQ(after.commit, new_event.commit);
  EXPECT_EQ(after.message, new_event.message);
}

TEST(Slots, EachEventCarriesTheWriteIndexAndOwnerOfItsMoment) {
  Regions r;
  ByteParser parser;
  r.feed(parser, 2, {0x90, 1, 1});
  r.audio->write_index.store(480);
  r.feed(parser, 2, {2, 2});
  r.open_capture(kToken + 6);  // a new owner, accepted; write index back to kWriteIndex
  r.audio->write_index.store(0);
  r.feed(parser, 2, {3, 3});

  const SlotFields a = read_slot(*r.midi, 0);
  const SlotFields b = read_slot(*r.midi, 1);
  const SlotFields c = read_slot(*r.midi, 2);
  EXPECT_EQ(a.position, kWriteIndex);
  EXPECT_EQ(b.position, 480u);
  EXPECT_EQ(c.position, 0u);
  EXPECT_EQ(a.owner, kToken);
  EXPECT_EQ(b.owner, kToken);
  EXPECT_EQ(c.owner, kToken + 6);
}

// A takeover, accepted by the consumer, lands while a post is past its gate:
// the slot names the owner the gate read (that owner's stream holds the
// position), not the token or accepted owner of the moment it is stored.
TEST(Slots, TheOwnerStampedIsTheOneReadAtTheGate) {
  using qz::midi::HookedPostSteps;
  using qz::midi::PostStep;
  constexpr std::uint64_t kNewOwner = kToken + 6;
  for (const PostStep step : {PostStep::kClearCommit, PostStep::kPosition, PostStep::kOwner}) {
    SCOPED_TRACE(static_cast<int>(step));
    Regions r;
    struct Takeover {
      Regions* regions;
      PostStep at;
    } takeover{&r, step};
    HookedPostSteps::context = &takeover;
    HookedPostSteps::hook = [](PostStep reached, void* context) {
      auto* t = static_cast<Takeover*>(context);
      if (reached == t->at) t->regions->open_capture(kNewOwner);
    };
    const bool posted = qz::midi::post_message<HookedPostSteps>(r.audio.get(), r.midi.get(), 1, 0x90, 60, 1, fake_tick);
    HookedPostSteps::hook = nullptr;
    HookedPostSteps::context = nullptr;
    ASSERT_TRUE(posted);
    EXPECT_EQ(r.midi->header.accepted_owner.load(), kNewOwner);
    EXPECT_EQ(read_slot(*r.midi, 0).owner, kToken);
  }
}

// --- Many threads posting into one region ---------------------------------

// Each thread has its own parser and port and sends note-ons with running
// status; data bytes name the thread and the index, so every event can be
// traced back to exactly one send. A reader thread meanwhile checks what it
// may take as complete.
TEST(Concurrency, ThreadsPostEveryMessageOnceIntoItsOwnSlot) {
  constexpr int kThreads = 6;
  constexpr int kMessages = 4000;  // per thread; fits 4000 < 2^12 in 12 data bits
  Regions r;
  std::atomic<bool> writing{true};
  std::atomic<int> inconsistent{0};
  std::thread reader([&] {
    while (writing.load()) {
      const std::uint64_t end = r.midi->header.next_sequence.load();
      for (std::uint64_t s = end > 64 ? end - 64 : 0; s < end; ++s) {
        const SlotFields f = read_slot(*r.midi, s);
        if (f.commit != s + 1) continue;
        if (r.midi->ring[s].commit.load() != s + 1) continue;  // overwritten meanwhile
        if (f.owner != kToken || f.position != kWriteIndex || (qz::midi::message_status(f.message) & 0xF0) != 0x90) ++inconsistent;
      }
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&r, t] {
      ByteParser parser;
      const std::int32_t port = t + 1;
      qz::midi::receive_int(parser, port, 0x90 + t, r.audio.get(), r.midi.get(), fake_tick);
      for (int i = 0; i < kMessages; ++i) {
        qz::midi::receive_int(parser, port, i >> 7, r.audio.get(), r.midi.get(), fake_tick);
        qz::midi::receive_int(parser, port, i & 0x7F, r.audio.get(), r.midi.get(), fake_tick);
      }
    });
  }
  for (auto& w : writers) w.join();
  writing = false;
  reader.join();
  EXPECT_EQ(inconsistent.load(), 0);

  constexpr std::uint64_t kTotal = std::uint64_t{kThreads} * kMessages;
  ASSERT_EQ(r.midi->header.next_sequence.load(), kTotal);
  std::set<std::uint32_t> seen;
  std::vector<int> next_index(kThreads, 0);
  for (std::uint64_t s = 0; s < kTotal; ++s) {
    const SlotFields f = read_slot(*r.midi, s);
    ASSERT_EQ(f.commit, s + 1);
    const auto t = static_cast<int>(qz::midi::message_status(f.message)) - 0x90;
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    EXPECT_EQ(qz::midi::message_port(f.message), static_cast<std::uint32_t>(t + 1));
    const auto i = static_cast<int>((qz::midi::message_data1(f.message) << 7) | qz::midi::message_data2(f.message));
    // One thread's events keep their order: its sequence numbers only grow.
    EXPECT_EQ(i, next_index[static_cast<std::size_t>(t)]++);
    EXPECT_TRUE(seen.insert(f.message).second);
  }
  EXPECT_EQ(seen.size(), kTotal);
}

}  // namespace
