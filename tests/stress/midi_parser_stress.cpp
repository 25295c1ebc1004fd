// The MIDI tap's byte parser and gates against a reference model
// (midi_reference.h), through the real plug-in file in the stand-in host:
// random streams, biased towards valid MIDI and mixed with arbitrary 64-bit
// values, go to qzmidi objects on every port, under gates that are open or
// closed in each of the ways the tap must tell apart. After each stream the
// events the plug-in posted must be exactly the model's, field by field, and
// now and then objects are made again (fresh parser state) or asked for with
// ports that must make none.
//
//   qzstress_midi_parser [--streams N] [--seconds S] [--seed X]
//
// Stops after N streams or S seconds (0: no limit), whichever comes first.
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "bridge/audio_region.h"
#include "bridge/midi_region.h"
#include "host/runner.h"
#include "platform/clock.h"
#include "tests/stress/midi_reference.h"
#include "tests/stress/stress_support.h"
#include "tests/support/process.h"

namespace {

using namespace qz::stress;

constexpr char kSuite[] = "midi-parser";
constexpr std::uint64_t kMaxStreamValues = 32;
constexpr int kMaxReportedMismatches = 5;
// Deadlines of open and past gates lie this far from the tick, so that the
// stream's own duration never moves a gate across now.
constexpr std::int64_t kGateMarginMs = 60'000;

// Values that sit on the edges of the rules or beyond a byte: the ends of
// each class, wide values whose low byte looks like MIDI, negative values.
std::int64_t edge_value(Random& random) {
  static constexpr std::int64_t kEdges[] = {
      0, 0x7F, 0x80, 0xBF, 0xC0, 0xCF, 0xD0, 0xDF, 0xE0, 0xEF, 0xF0, 0xF7, 0xF8, 0xFF, 0x100, 0x190, -1, -0x70,
      -0x80, -0x100, INT64_MIN, INT64_MAX, 0x1'0000'0090, 0x1'0000'003C, static_cast<std::int64_t>(0x8000'0000'0000'0090u), 0xFFFF'FFFF,
      0x1'0000'0000, 0x7FFF'FFFF, -0x7FFF'FF70};
  return kEdges[random.below(std::size(kEdges))];
}

std::int64_t arbitrary_value(Random& random) {
  switch (random.below(3)) {
    case 0:
      return static_cast<std::int64_t>(random.next());
    case 1:
      return edge_value(random);
    default:  // high bits set over a byte that would be valid MIDI on its own
      return static_cast<std::int64_t>((random.next() << (8 + random.below(56))) | random.below(256));
  }
}

// One stream: mostly what a MIDI cable carries (whole messages, running
// status, real-time bytes anywhere, system exclusive and common bytes),
// with stray bytes and arbitrary 64-bit values among them.
std::vector<std::int64_t> make_stream(Random& random) {
  std::vector<std::int64_t> values;
  const std::uint64_t items = 1 + random.below(kMaxStreamValues / 3);
  for (std::uint64_t i = 0; i < items; ++i) {
    const std::uint64_t pick = random.below(100);
    if (pick < 30) {  // a whole channel message
      const auto status = static_cast<std::int64_t>(0x80 + random.below(0x70));
      values.push_back(status);
      const int data_bytes = ((status >> 4) == 0xC || (status >> 4) == 0xD) ? 1 : 2;
      for (int d = 0; d < data_bytes; ++d) values.push_back(static_cast<std::int64_t>(random.below(0x80)));
    } else if (pick < 55) {
      values.push_back(static_cast<std::int64_t>(random.below(0x80)));  // data: running status or stray
    } else if (pick < 67) {
      values.push_back(static_cast<std::int64_t>(0x80 + random.below(0x70)));  // a lone channel status
    } else if (pick < 75) {
      values.push_back(static_cast<std::int64_t>(0xF8 + random.below(8)));  // real time
    } else if (pick < 83) {
      values.push_back(static_cast<std::int64_t>(0xF0 + random.below(8)));  // system exclusive, common
    } else {
      values.push_back(arbitrary_value(random));
    }
  }
  return values;
}

enum class Gate { open, no_owner, other_owner_accepted, deadline_past, deadline_zero, deadline_top_bit };
constexpr const char* kGateNames[] = {"open", "no owner", "other owner accepted", "deadline past", "deadline 0",
                                      "deadline top bit"};

struct GateSetting {
  Gate gate;
  std::uint64_t owner;
  std::uint64_t accepted;
  std::uint64_t deadline;
  std::uint64_t position;
};

GateSetting pick_gate(Random& random, std::uint64_t now) {
  GateSetting g{};
  const std::uint64_t pick = random.below(100);
  g.gate = pick < 75   ? Gate::open
           : pick < 80 ? Gate::no_owner
           : pick < 85 ? Gate::other_owner_accepted
           : pick < 90 ? Gate::deadline_past
           : pick < 95 ? Gate::deadline_zero
                       : Gate::deadline_top_bit;
  g.owner = random.next() | 1u;
  g.accepted = g.owner;
  g.deadline = now + static_cast<std::uint64_t>(kGateMarginMs) + random.below(1u << 30);
  g.position = random.chance(1, 4) ? random.below(1u << 20) : random.next();
  switch (g.gate) {
    case Gate::open:
      break;
    case Gate::no_owner:
      g.owner = 0;
      g.accepted = random.chance(1, 2) ? 0 : random.next();
      break;
    case Gate::other_owner_accepted:
      g.accepted = g.owner ^ (std::uint64_t{1} << (1 + random.below(63)));
      break;
    case Gate::deadline_past:
      g.deadline = now - static_cast<std::uint64_t>(kGateMarginMs) - random.below(1u << 20);
      break;
    case Gate::deadline_zero:
      g.deadline = 0;
      break;
    case Gate::deadline_top_bit:
      g.deadline = (std::uint64_t{1} << 63) | random.next();
      break;
  }
  return g;
}

// The gate by the rules, from the values alone.
bool gate_open(const GateSetting& g, std::uint64_t now) {
  return g.owner != 0 && g.accepted == g.owner &&
         static_cast<std::int64_t>(g.deadline) >= static_cast<std::int64_t>(now);
}

struct Tap {
  void* object = nullptr;
  std::int32_t port = 0;
  ReferenceParser model;
};

struct Figures {
  std::uint64_t streams = 0;
  std::uint64_t values = 0;
  std::uint64_t events = 0;
  std::uint64_t gated_streams = 0;
  std::uint64_t remade_objects = 0;
  std::uint64_t port_trials = 0;
  std::uint64_t mismatches = 0;
};

void report_stream(std::uint64_t stream, const Tap& tap, const GateSetting& g, const std::vector<std::int64_t>& values,
                   const std::string& what) {
  std::fprintf(stderr, "stream %" PRIu64 " (port %d, gate %s): %s\n  values:", stream, tap.port,
               kGateNames[static_cast<int>(g.gate)], what.c_str());
  for (std::int64_t v : values) std::fprintf(stderr, " %" PRIx64, static_cast<std::uint64_t>(v));
  std::fprintf(stderr, "\n");
}

// Checks the events posted since `first` against the model's messages.
std::string compare_posted(const qz::midi::MidiRegion& midi, std::uint64_t first, const Tap& tap,
                           const GateSetting& g, const std::vector<ReferenceMessage>& expected) {
  const std::uint64_t posted = midi.header.next_sequence.load() - first;
  if (posted != expected.size())
    return "posted " + std::to_string(posted) + " events, the model " + std::to_string(expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const std::uint64_t s = first + i;
    const qz::midi::EventSlot& slot = midi.ring[s & qz::midi::kRingMask];
    const std::uint32_t want = qz::midi::pack_message(static_cast<std::uint32_t>(tap.port), expected[i].status,
                                                      expected[i].data1, expected[i].data2);
    char text[256];
    if (slot.commit.load() != s + 1 || slot.owner != g.owner || slot.position != g.position ||
        slot.message != want || slot.reserved != 0) {
      std::snprintf(text, sizeof text,
                    "event %zu: commit %" PRIu64 " owner %" PRIx64 " position %" PRIu64 " message %08x reserved %x; "
                    "expected commit %" PRIu64 " owner %" PRIx64 " position %" PRIu64 " message %08x",
                    i, slot.commit.load(), slot.owner, slot.position, slot.message, slot.reserved, s + 1, g.owner,
                    g.position, want);
      return text;
    }
  }
  return "";
}

// Asks for an object with a port that is a boundary or an arbitrary 64-bit
// value: one is made exactly when the whole value lies in 1..8.
bool try_port(Random& random, const qz::midi::MidiRegion& midi) {
  // 2^32 + 1 and -(2^32 - 1) have the low 32 bits of port 1.
  static constexpr std::int64_t kPorts[] = {0, 1, 8, 9, -1, INT64_MIN, INT64_MIN + 1, 0x1'0000'0001, 0x1'0000'0008,
                                            -0xFFFF'FFFF};
  const std::int64_t port = random.chance(1, 2) ? kPorts[random.below(std::size(kPorts))]
                                                : static_cast<std::int64_t>(random.next() >> random.below(64));
  const bool valid = port >= qz::midi::kFirstPort && port <= qz::midi::kLastPort;
  std::int64_t before[qz::midi::kPorts];
  for (int p = 0; p < qz::midi::kPorts; ++p) before[p] = midi.header.port_count[p].load();
  void* object = qz::host::create_object("qzmidi", port);
  const bool made = object != nullptr;
  bool counts_right = true;
  for (int p = 0; p < qz::midi::kPorts; ++p) {
    const std::int64_t want = before[p] + (made && p == port - qz::midi::kFirstPort ? 1 : 0);
    counts_right = counts_right && midi.header.port_count[p].load() == want;
  }
  if (made) qz::host::free_object(object);
  if (made != valid || !counts_right) {
    std::fprintf(stderr, "port %" PRId64 ": object %s, port counts %s\n", port, made ? "made" : "not made",
                 counts_right ? "right" : "wrong");
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options options({{"streams", 1'000'000}, {"seconds", 0}, {"seed", 0}});
  if (!options.parse(argc, argv)) return kExitBadArguments;
  const std::uint64_t seed = pick_seed(kSuite, options.seed());
  Random random(seed);
  SessionGuard session("stress-midi");

  Mapped<qz::audio::AudioHeader> audio(qz::audio::kSectionName, qz::audio::kSectionSize,
                                       qz::audio::kMidiHeaderPrefix);
  Mapped<qz::midi::MidiRegion> midi(qz::midi::kSectionName, qz::midi::kSectionSize, qz::midi::kSectionSize);
  std::string error;
  const std::string plugin = qz::test::sibling_file(qz::host::plugin_file_name("qzmidi"));
  if (!audio.ok() || !midi.ok() || !qz::host::load_plugin(plugin, &error)) {
    std::fprintf(stderr, "setup: %s\n", error.empty() ? "regions not mapped" : error.c_str());
    return kExitSetupFailed;
  }
  std::vector<Tap> taps(qz::midi::kPorts);
  auto make_tap = [](Tap& tap, std::int32_t port) {
    tap = Tap{};
    tap.port = port;
    tap.object = qz::host::create_object("qzmidi", port);
    return tap.object != nullptr;
  };
  for (int p = 0; p < qz::midi::kPorts; ++p) {
    if (!make_tap(taps[static_cast<std::size_t>(p)], p + qz::midi::kFirstPort)) return kExitSetupFailed;
  }

  Figures f;
  std::uint64_t gate_counts[std::size(kGateNames)] = {};
  const auto started = std::chrono::steady_clock::now();
  const auto limit = std::chrono::seconds(options["seconds"]);
  const auto max_streams = static_cast<std::uint64_t>(options["streams"]);
  std::vector<ReferenceMessage> expected;
  while (f.streams < max_streams && f.mismatches < kMaxReportedMismatches) {
    if ((f.streams & 0xFFF) == 0 && limit.count() > 0 && std::chrono::steady_clock::now() - started > limit) break;
    Tap& tap = taps[random.below(taps.size())];
    if (random.chance(1, 4096)) {  // a fresh object: parser state from creation
      qz::host::free_object(tap.object);
      const std::int32_t port = tap.port;
      if (!make_tap(tap, port)) return kExitSetupFailed;
      ++f.remade_objects;
    }
    if (random.chance(1, 1024)) {
      ++f.port_trials;
      if (!try_port(random, *midi)) ++f.mismatches;
    }

    const std::uint64_t now = qz::platform::tick_ms();
    const GateSetting g = pick_gate(random, now);
    ++gate_counts[static_cast<int>(g.gate)];
    audio->owner_token.store(g.owner);
    audio->capture_deadline.store(g.deadline);
    audio->write_index.store(g.position);
    midi->header.accepted_owner.store(g.accepted);
    const bool open = gate_open(g, now);
    if (!open) ++f.gated_streams;

    const std::vector<std::int64_t> values = make_stream(random);
    const std::uint64_t first = midi->header.next_sequence.load();
    expected.clear();
    for (std::int64_t v : values) {
      qz::host::send_int(tap.object, v);
      if (const auto message = tap.model.feed(v); message && open) expected.push_back(*message);
    }
    f.values += values.size();
    f.events += expected.size();
    if (const std::string what = compare_posted(*midi, first, tap, g, expected); !what.empty()) {
      report_stream(f.streams, tap, g, values, what);
      ++f.mismatches;
    }
    ++f.streams;
  }
  for (Tap& tap : taps) qz::host::free_object(tap.object);
  bool counts_back = true;
  for (int p = 0; p < qz::midi::kPorts; ++p) counts_back = counts_back && midi->header.port_count[p].load() == 0;

  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  figure(kSuite, "streams", f.streams);
  figure(kSuite, "values", f.values);
  figure(kSuite, "events posted", f.events);
  figure(kSuite, "streams behind a closed gate", f.gated_streams);
  for (std::size_t i = 0; i < std::size(kGateNames); ++i) {
    const std::string name = std::string("gate ") + kGateNames[i];
    figure(kSuite, name.c_str(), gate_counts[i]);
  }
  figure(kSuite, "objects made again", f.remade_objects);
  figure(kSuite, "port trials", f.port_trials);
  figure(kSuite, "mismatches", f.mismatches);
  figure(kSuite, "time", seconds, "s");
  return verdict(kSuite, f.mismatches == 0 && counts_back,
                 f.mismatches != 0 ? std::to_string(f.mismatches) + " mismatches (see above)"
                                   : "port counts not back to 0 after every object was freed");
}
