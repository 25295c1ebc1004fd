// The tools' pure parts: the session format and the MIDI file timing.
#include <gtest/gtest.h>

#include <string>

#include "tools/session.h"
#include "tools/status.h"
#include "tools/smf_writer.h"
#include "tests/tools/strict_smf.h"

namespace qz::consumer {
namespace {

constexpr char kHead[] = "sample_rate 48000\nblock 64\nduration 1\nport 1\n";

TEST(SessionTest, ParsesSignalsPortsAndMidiInFrameOrder) {
  Session s;
  std::string error;
  // The midi line for frame 128 stands before the two for frame 64, so the order checked below can
  // only come from sorting. The two at frame 64 must keep their file order, which takes a stable
  // sort or its equal.
  ASSERT_TRUE(parse_session(std::string(kHead) +
                                "left sine 1000 0.5   # a comment\nright frame_index\nport 2\n"
                                "midi 128 2 B0 07 7F\nmidi 64 1 90 3C 64\nmidi 64 1 3E 00\n",
                            s, &error))
      << error;
  EXPECT_EQ(s.sample_rate, 48000);
  EXPECT_EQ(s.block, 64);
  EXPECT_EQ(s.frames, 48000u);  // 750 blocks
  EXPECT_EQ(s.ports, (std::vector<int>{1, 2}));
  ASSERT_EQ(s.midi.size(), 3u);
  EXPECT_EQ(s.midi[0].frame, 64u);
  EXPECT_EQ(s.midi[0].bytes, (std::vector<int>{0x90, 0x3C, 0x64}));
  EXPECT_EQ(s.midi[1].bytes, (std::vector<int>{0x3E, 0x00})) << "file order within a frame";
  EXPECT_EQ(s.midi[2].port, 2);
  // A frame_index signal has the frame number itself as its sample value, so a lost or shifted
  // frame shows in the audio.
  EXPECT_EQ(s.right.at(1234, 48000), 1234.0);
  EXPECT_NEAR(s.left.at(12, 48000), 0.5, 1e-12);  // a quarter period of 1 kHz
  EXPECT_EQ(s.left.at(0, 48000), 0.0);
}

TEST(SessionTest, DurationIsRoundedUpToWholeBlocks) {
  Session s;
  // The text names no sample rate, so the 48.48 frames rest on a default of 48000. The null error
  // pointer is part of the call's contract: a caller may decline the reason.
  ASSERT_TRUE(parse_session("block 100\nduration 0.00101\n", s, nullptr));
  EXPECT_EQ(s.frames, 100u);  // 48.48 frames -> one block
}

TEST(SessionTest, TheSampleRateBoundsAreInclusive) {
  for (const std::int64_t rate : {1000, 768000}) {
    Session s;
    std::string error;
    EXPECT_TRUE(parse_session("sample_rate " + std::to_string(rate) + "\nduration 0.01\n", s, &error)) << error;
    EXPECT_EQ(s.sample_rate, rate);
  }
  // One below and one above the limits: together with the loop before, this pins both bounds to
  // the exact Hz.
  for (const std::int64_t rate : {999, 768001}) {
    Session s;
    EXPECT_FALSE(parse_session("sample_rate " + std::to_string(rate) + "\nduration 0.01\n", s, nullptr)) << rate;
  }
}

TEST(SessionTest, BadLinesAreRefusedWithTheirLineAndReason) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"duration 1\nfoo 3\n", "line 2: unknown statement \"foo\""},
      {"block 0\nduration 1\n", "line 1: block wants frames from 1 to 4096"},
      {"sample_rate fast\nduration 1\n", "line 1: sample_rate wants Hz from 1000 to 768000"},
      {"block 64\n", "line 1: no duration given"},
      {"duration 1\nleft square 3\n", "line 2: signal is one of"},
      {std::string(kHead) + "midi 100 1 90 3C 64\n", "line 5: frame 100 is not a multiple of the block size 64"},
      {std::string(kHead) + "midi 48000 1 90\n", "line 5: frame 48000 lies after the end of the session"},
      {std::string(kHead) + "midi 64 2 90\n", "line 5: port 2 has no \"port\" line"},
      {std::string(kHead) + "midi 64 1 1FF\n", "line 5: \"1FF\" is not a hexadecimal byte 00 to FF"},
      {std::string(kHead) + "midi 64 1 zz\n", "line 5: \"zz\" is not a hexadecimal byte"},
      {std::string(kHead) + "port 9\n", "line 5: port wants 1 to 8"},
      {"duration 400\nright frame_index\n", "frame_index is exact only below 2^24 frames"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Session s;
    std::string error;
    EXPECT_FALSE(parse_session(c.text, s, &error));
    // A substring is enough, so a row may give just the start of a message, as the one for "left
    // square" does.
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

TEST(SmfTimingTest, OneTickIsOneFrameWheneverTheRateAllows) {
  struct Case {
    std::int64_t rate;
    std::uint16_t division;
    std::uint32_t tempo;
    bool exact;
  };
  // At 96000 Hz a quarter of 250000 us passes four times a second, and 4 * 24000 ticks give 96000.
  // Division and tempo are compared only in the row that is not exact; the exact rows may be met
  // by any pair that satisfies the equation below.
  const Case cases[] = {
      {48000, 24000, 500000, true},  {44100, 22050, 500000, true}, {22050, 11025, 500000, true},
      {96000, 24000, 250000, true},  {192000, 24000, 125000, true}, {44101, 960, 500000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    const SmfTiming t = smf_timing(c.rate);
    EXPECT_EQ(t.exact, c.exact);
    if (c.exact) {
      // ticks per second == frames per second
      EXPECT_EQ(static_cast<std::uint64_t>(t.division) * 1'000'000, static_cast<std::uint64_t>(t.tempo_us) * static_cast<std::uint64_t>(c.rate));
    } else {
      EXPECT_EQ(t.division, c.division);
      EXPECT_EQ(t.tempo_us, c.tempo);
    }
  }
}

TEST(SmfEncodeTest, WritesAFormat1FileWithATempoTrackAndOneTrackPerPort) {
  // Neither ports nor frames are in order here: the encoder has to group by port and sort by frame
  // before it can form delta times.
  const std::vector<SmfEvent> events = {{200, 2, 0xC5, 7, 0}, {0, 1, 0x90, 60, 100}, {200, 1, 0x80, 60, 0}};
  const std::vector<std::uint8_t> bytes = encode_smf(events, 48000);
  // Each chunk length counts the bytes after it, up to and including the end-of-track event. For
  // port 1 that is 10 for the name, 4 for the first note, 5 for the second with its two-byte
  // delta, and 4 for the end: 23.
  const std::vector<std::uint8_t> expected = {
      'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 1, 0, 3, 0x5D, 0xC0,           // format 1, 3 tracks, 24000 ticks
      'M', 'T', 'r', 'k', 0, 0, 0, 11, 0, 0xFF, 0x51, 3, 0x07, 0xA1, 0x20, 0, 0xFF, 0x2F, 0,  // tempo 500000
      'M', 'T', 'r', 'k', 0, 0, 0, 23, 0, 0xFF, 0x03, 6, 'p', 'o', 'r', 't', ' ', '1',
      0, 0x90, 60, 100, 0x81, 0x48, 0x80, 60, 0, 0, 0xFF, 0x2F, 0,           // delta 200 = 0x81 0x48
      'M', 'T', 'r', 'k', 0, 0, 0, 18, 0, 0xFF, 0x03, 6, 'p', 'o', 'r', 't', ' ', '2',
      0x81, 0x48, 0xC5, 7, 0, 0xFF, 0x2F, 0,                                  // program change: one data byte
  };
  EXPECT_EQ(bytes, expected);
}

// An owner writes while the deadline lies between now and 3000 ms ahead,
// both ends included; qzstat judges the window as the owner does.
TEST(StatusTest, TheCaptureWindowIncludesBothEnds) {
  constexpr std::uint64_t kNow = 1'000'000;
  struct Case {
    std::uint64_t deadline;
    bool open;
  };
  const Case cases[] = {{0, false},          {kNow - 1, false},        {kNow, true},
                        {kNow + 2999, true}, {kNow + 3000, true},      {kNow + 3001, false},
                        {~0ull, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.deadline);
    EXPECT_EQ(capture_window_open(c.deadline, kNow), c.open);
    AudioHeaderSnapshot a;
    a.owner_token = 0xA001;
    // A nonzero token with a heartbeat of this very moment makes the owner live, so that the
    // deadline alone decides the text.
    a.heartbeat = kNow;
    a.capture_deadline = c.deadline;
    EXPECT_EQ(audio_state(a, kNow), c.open ? "owned, capture open" : "owned, capture closed");
  }
  RegionsStatus s;
  s.now_ms = kNow;
  s.audio_exists = true;
  s.audio.owner_token = 0xA001;
  s.audio.heartbeat = kNow;
  // The last millisecond that still counts as open, so the printed distance and the verdict are
  // both checked at the edge.
  s.audio.capture_deadline = kNow + 3000;
  const std::string text = format_text(s);
  EXPECT_NE(text.find("3000 ms ahead (capture open)"), std::string::npos) << text;
}

// The channel messages of each port's track as a strict reader finds them:
// absolute tick and bytes, fillers and names left out.
std::vector<std::vector<test::SmfMessage>> channel_messages(const std::vector<std::uint8_t>& file) {
  const test::StrictSmf smf = test::read_strict_smf(file);
  // EXPECT, since ASSERT needs a function that returns void. After a failure the tracks read so
  // far are still returned, and the callers' size checks stop the test.
  EXPECT_EQ(smf.error, "");
  std::vector<std::vector<test::SmfMessage>> tracks;
  // Track 0 holds the tempo and no port's events. A port's list is added before filtering, so a
  // track without channel messages still counts, as an empty list.
  for (std::size_t t = 1; t < smf.tracks.size(); ++t) {
    tracks.emplace_back();
    for (const test::SmfMessage& m : smf.tracks[t]) {
      // Dropping meta events moves nothing, because the reader has already summed their delta
      // times into absolute ticks.
      if (m.bytes[0] != 0xFF) tracks.back().push_back(m);
    }
  }
  return tracks;
}

// A delta time has at most four bytes (2^28 - 1 ticks); a longer gap is
// bridged by empty meta events and the event after it keeps its tick.
TEST(SmfEncodeTest, AGapOfAnyLengthKeepsEveryEventAtItsExactTick) {
  // Four bytes of seven bits hold 2^28 - 1, so the first gap needs no filler and the second is the
  // shortest that does. The longest, 2^40, needs at least 4096 fillers.
  for (const std::uint64_t gap : {(1ull << 28) - 1, 1ull << 28, (1ull << 28) + 5, 3ull << 28, 1ull << 40}) {
    SCOPED_TRACE(gap);
    // The third event, one tick after the gap, shows that counting goes on from the event's own
    // tick and not from a filler's.
    const std::vector<SmfEvent> events = {
        {7, 1, 0x90, 60, 100}, {7 + gap, 1, 0x80, 60, 0}, {7 + gap + 1, 1, 0x90, 62, 1}};
    const auto tracks = channel_messages(encode_smf(events, 48000));
    ASSERT_EQ(tracks.size(), 1u);
    ASSERT_EQ(tracks[0].size(), 3u);
    EXPECT_EQ(tracks[0][0].tick, 7u);
    EXPECT_EQ(tracks[0][1].tick, 7 + gap);
    EXPECT_EQ(tracks[0][1].bytes, (std::vector<std::uint8_t>{0x80, 60, 0}));
    EXPECT_EQ(tracks[0][2].tick, 7 + gap + 1);
  }
}

TEST(SmfEncodeTest, ProgramChangeAndChannelPressureCarryOneDataByte) {
  // data2 set on purpose: the file must not carry it for these two kinds.
  const std::vector<SmfEvent> events = {
      {0, 3, 0xC5, 7, 99}, {10, 3, 0xD3, 5, 99}, {20, 3, 0xE0, 1, 2}, {30, 3, 0xA2, 60, 40}};
  // A stray 99 would be read as the next delta time and throw off everything after it, so the
  // reader would notice it even without the byte comparisons.
  const auto tracks = channel_messages(encode_smf(events, 48000));
  ASSERT_EQ(tracks.size(), 1u);
  ASSERT_EQ(tracks[0].size(), 4u);
  EXPECT_EQ(tracks[0][0].bytes, (std::vector<std::uint8_t>{0xC5, 7}));
  EXPECT_EQ(tracks[0][1].bytes, (std::vector<std::uint8_t>{0xD3, 5}));
  EXPECT_EQ(tracks[0][2].bytes, (std::vector<std::uint8_t>{0xE0, 1, 2}));
  EXPECT_EQ(tracks[0][3].bytes, (std::vector<std::uint8_t>{0xA2, 60, 40}));
  EXPECT_EQ(tracks[0][3].tick, 30u);
}

// 44,101 Hz has no exact division and tempo: 1,920 ticks a second, each
// event at its frame's nearest tick.
TEST(SmfEncodeTest, AtARateWithoutExactTicksEachEventGoesToTheNearestTick) {
  const SmfTiming timing = smf_timing(44101);
  ASSERT_FALSE(timing.exact);
  const std::uint64_t per_second = 2ull * timing.division;  // 120 bpm
  ASSERT_EQ(per_second, 1920u);
  std::vector<SmfEvent> events;
  // Frames 11 and 12 lie on either side of half a tick (0.48 and 0.52), and 34 is 1.48 ticks, so
  // it shares tick 1 with frame 12. The frames at ten seconds and one hour would expose rounding
  // errors that add up from delta to delta.
  for (const std::uint64_t frame : {11ull, 12ull, 34ull, 44101ull * 10 + 22, 44101ull * 3600 + 12}) {
    events.push_back({frame, 1, 0x90, 60, 1});
  }
  const auto tracks = channel_messages(encode_smf(events, 44101));
  ASSERT_EQ(tracks.size(), 1u);
  ASSERT_EQ(tracks[0].size(), events.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    // Nearest: floor(x + 1/2), x = frame * 1920 / 44101.
    const std::uint64_t nearest = (2 * events[i].frame * per_second + 44101) / (2 * 44101);
    EXPECT_EQ(tracks[0][i].tick, nearest) << "frame " << events[i].frame;
  }
  EXPECT_EQ(tracks[0][1].tick, 1u) << "frame 12 is 0.52 ticks";
}

}  // namespace
}  // namespace qz::consumer
