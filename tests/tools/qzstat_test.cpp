// qzstat as a script sees it: --json on known region states.
#include <gtest/gtest.h>

#include <string>

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include "platform/clock.h"
#include "tests/consumer/protocol_writers.h"
#include "tests/support/process.h"

namespace qz::consumer {
namespace {

// Its output with line ends as on POSIX: on Windows standard output is in
// text mode and every line ends in a carriage return and a line feed.
qz::test::ProcessResult qzstat(std::vector<std::string> args) {
  auto result = qz::test::run_process(qz::test::sibling_program("qzstat"), args);
  std::erase(result.output, '\r');
  return result;
}

// The number after "key": in a JSON text, as text.
std::string field(const std::string& json, const std::string& section, const std::string& key) {
  // Finds the section by its opening brace, written without spaces. Starting the key search from
  // there passes over an equal key in an earlier section, as "exists" occurs in both.
  const auto at = json.find("\"" + section + "\":{");
  // The marker makes a failed comparison name what was absent from the output.
  if (at == std::string::npos) return "<no " + section + ">";
  const auto k = json.find("\"" + key + "\":", at);
  if (k == std::string::npos) return "<no " + key + ">";
  // Skips the key, its two quotes and the colon: for magic that is 5 + 3 = 8 characters.
  const auto start = k + key.size() + 3;
  // A string is returned with its quotes and ends at the next quote, not at a comma, because a
  // state such as "owned, capture open" contains one.
  if (json[start] == '"') return json.substr(start, json.find('"', start + 1) + 1 - start);
  // Numbers and truth values end at a comma or closing brace. An array would be cut at its first
  // comma, which is why the port counts are looked up in the whole text instead.
  return json.substr(start, json.find_first_of(",}", start) - start);
}

// Expects that neither region exists when it starts. The lookups at the end come after both runs,
// so they cover the text form and the JSON form.
TEST(QzstatTest, RegionsThatDoNotExistAreSaidSoAndNotCreated) {
  const auto json = qzstat({"--json"});
  EXPECT_EQ(json.exit_code, 3);
  EXPECT_EQ(field(json.output, "audio", "exists"), "false");
  EXPECT_EQ(field(json.output, "midi", "exists"), "false");
  const auto text = qzstat({});
  EXPECT_EQ(text.exit_code, 3);
  EXPECT_NE(text.output.find("does not exist yet"), std::string::npos) << text.output;
  EXPECT_EQ(platform::section_open_existing(audio::kSectionName, audio::kSectionSize), nullptr)
      << "looking created the audio region";
  EXPECT_EQ(platform::section_open_existing(midi::kSectionName, midi::kSectionSize), nullptr)
      << "looking created the MIDI region";
}

TEST(QzstatTest, JsonGivesEveryWordOfAKnownState) {
  test::FreshRegions regions;
  auto& a = regions.audio().header;
  auto& m = regions.midi().header;
  // The heartbeat and the deadline are stored relative to this clock reading, so the expected ages
  // do not depend on how long the machine has been up.
  const std::uint64_t now = platform::tick_ms();
  a.magic.store(audio::kMagic);
  a.owner_token.store(0xA0010000BEEF0001);
  a.sample_rate.store(44100);
  a.write_index.store(123456);
  a.frame_total.store(777777);
  a.heartbeat.store(now - 200);
  // Lies less than 3000 ms ahead; a deadline further off counts as closed, as the text test shows.
  a.capture_deadline.store(now + 2000);
  m.magic.store(midi::kMagic);
  m.next_sequence.store(42);
  m.accepted_owner.store(0xA0010000BEEF0001);
  m.port_count[0].store(1);
  m.port_count[2].store(2);

  const auto result = qzstat({"--json"});
  ASSERT_EQ(result.exit_code, 0) << result.output;
  const std::string& j = result.output;
  EXPECT_EQ(field(j, "audio", "exists"), "true");
  EXPECT_EQ(field(j, "audio", "state"), "\"owned, capture open\"");
  EXPECT_EQ(field(j, "audio", "magic"), "\"0x515A4D41494E3031\"");
  EXPECT_EQ(field(j, "audio", "magic_ok"), "true");
  EXPECT_EQ(field(j, "audio", "owner_token"), "\"0xA0010000BEEF0001\"");
  EXPECT_EQ(field(j, "audio", "sample_rate"), "44100");
  EXPECT_EQ(field(j, "audio", "write_index"), "123456");
  EXPECT_EQ(field(j, "audio", "frame_total"), "777777");
  EXPECT_EQ(field(j, "audio", "capture_open"), "true");
  // Ages are measured when qzstat runs, a little after now.
  const long age = std::stol(field(j, "audio", "heartbeat_age_ms"));
  // Time only passes between the store and the reading, so the age cannot be below 200. The 5000
  // ms allow for a slow start of the process.
  EXPECT_GE(age, 200);
  EXPECT_LT(age, 200 + 5000);
  const long ahead = std::stol(field(j, "audio", "deadline_in_ms"));
  // The same delay works the other way here: the time left can only shrink from 2000, and may turn
  // negative.
  EXPECT_LE(ahead, 2000);
  EXPECT_GT(ahead, 2000 - 5000);
  EXPECT_EQ(field(j, "midi", "magic"), "\"0x515A4D4944493031\"");
  EXPECT_EQ(field(j, "midi", "next_sequence"), "42");
  EXPECT_EQ(field(j, "midi", "accepted_owner"), "\"0xA0010000BEEF0001\"");
  // Ports without a count must appear as 0, so that the position in the array tells the port.
  EXPECT_NE(j.find("\"port_counts\":[1,0,2,0,0,0,0,0]"), std::string::npos) << j;
}

TEST(QzstatTest, TextSaysWhatTheHeaderMeans) {
  // The state and the words for the deadline are judged separately: in the stale case the deadline
  // still reads as open, while the heartbeat 1600 ms old decides the state.
  struct Case {
    const char* name;
    std::uint64_t owner;
    std::int64_t heartbeat_age;
    std::int64_t deadline_ahead;  // 0 stores a deadline of 0
    const char* state;
    const char* deadline_words;
  };
  const Case cases[] = {
      {"no owner", 0, 0, 0, "no owner", "0 (capture closed)"},
      {"open", 0xA001, 10, 1000, "owned, capture open", "ms ahead (capture open)"},
      {"too far ahead", 0xA001, 10, 4000, "owned, capture closed", "beyond 3000 ms (capture closed)"},
      {"past", 0xA001, 10, -500, "owned, capture closed", "ms past (capture closed)"},
      {"stale", 0xA001, 1600, 1000, "owner stale", "ms ahead (capture open)"},
  };
  test::FreshRegions regions;
  auto& a = regions.audio().header;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Read anew in each round; otherwise the time taken by earlier runs would add to the ages.
    const std::uint64_t now = platform::tick_ms();
    a.owner_token.store(c.owner);
    a.heartbeat.store(c.owner == 0 ? 0 : now - static_cast<std::uint64_t>(c.heartbeat_age));
    // A negative distance becomes a huge unsigned number, and the sum wraps around to the right
    // value: -500 gives now - 500.
    a.capture_deadline.store(c.deadline_ahead == 0 ? 0 : now + static_cast<std::uint64_t>(c.deadline_ahead));
    const auto result = qzstat({});
    EXPECT_EQ(result.exit_code, 0);
    // The line end is part of the match, so the state must be the whole value and not just the
    // beginning of a longer one.
    EXPECT_NE(result.output.find(std::string("state             ") + c.state + "\n"), std::string::npos)
        << result.output;
    EXPECT_NE(result.output.find(c.deadline_words), std::string::npos) << result.output;
  }
}

// Objects under the regions' names that are not used: qzstat says that they
// exist, why they are refused and how to remove them, and changes nothing.
TEST(QzstatTest, RefusedRegionsAreSaidWhyAndHowToRemoveThem) {
  platform::section_remove(audio::kSectionName);  // natively, what earlier tests left
  platform::section_remove(midi::kSectionName);
  // Too small to be the audio region, on every platform.
  platform::Section* small_audio = platform::section_open(audio::kSectionName, 4096);
  ASSERT_NE(small_audio, nullptr);
#if !defined(_WIN32)
  // The MIDI region at its size, but open to every user of the machine.
  platform::Section* open_midi = platform::section_open(midi::kSectionName, midi::kSectionSize);
  ASSERT_NE(open_midi, nullptr);
  // On Linux a shared memory object appears as a file under /dev/shm, so its permissions can be
  // changed by path. The name brings its own leading slash.
  ASSERT_EQ(chmod(("/dev/shm" + platform::section_posix_name(midi::kSectionName)).c_str(), 0666), 0);
#endif

  // Both runs happen while the objects exist, and the checks wait until they are removed, so no
  // failed check can leave them to later tests.
  const auto text = qzstat({});
  const auto json = qzstat({"--json"});
  platform::section_close(small_audio);
  platform::section_remove(audio::kSectionName);
#if !defined(_WIN32)
  platform::section_close(open_midi);
  platform::section_remove(midi::kSectionName);
#endif

  // A refused region gives the same exit code as one that does not exist; only the words tell them
  // apart.
  EXPECT_EQ(text.exit_code, 3);
  // A refused region must not also be reported as absent, since the user would then wait for it
  // and not remove it.
  EXPECT_EQ(text.output.find("does not exist yet: no audio tap"), std::string::npos) << text.output;
  EXPECT_NE(text.output.find("exists but is refused: it is smaller than the region's 4194560 bytes; "),
            std::string::npos)
      << text.output;
  // The JSON gives the same reason as the text, under a key of its own.
  EXPECT_NE(json.output.find("\"refused\":\"it is smaller than the region's 4194560 bytes; "), std::string::npos)
      << json.output;
  EXPECT_EQ(json.exit_code, 3);
#if !defined(_WIN32)
  EXPECT_NE(text.output.find("remove it with: rm /dev/shm" + platform::section_posix_name(audio::kSectionName) +
                             "\n"),
            std::string::npos)
      << text.output;
  EXPECT_NE(text.output.find("exists but is refused: other users may read or write it"), std::string::npos)
      << text.output;
  EXPECT_NE(text.output.find("remove it with: rm /dev/shm" + platform::section_posix_name(midi::kSectionName) +
                             "\n"),
            std::string::npos)
      << text.output;
#endif
}

TEST(QzstatTest, ABadCommandLineExits2) {
  // The first list names its type because the loop cannot deduce one from bare braces. The last
  // case is an option without its value.
  for (const auto& args : {std::vector<std::string>{"--bogus"}, {"--interval", "5"}, {"--interval"}}) {
    EXPECT_EQ(qzstat(args).exit_code, 2);
  }
  const auto help = qzstat({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  // Only the beginning is compared, so the rest of the help can change freely.
  EXPECT_EQ(help.output.rfind("Usage: qzstat", 0), 0u);
}

}  // namespace
}  // namespace qz::consumer
