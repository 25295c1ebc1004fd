// Hostile region contents: while owner processes (qzmain~), a MIDI feeder
// (qzmidi), a reader of the reader library and qzstat --watch run, and
// qzstat and qzcapture are started again and again, a scrambler in this
// process writes random and edge-case values into the header words of both
// regions and garbage into both rings, at a high rate. Whatever the regions
// hold, nothing may crash, hang or draw a sanitizer report (built with the
// address and undefined sanitizers, every process of the run is checked).
// The tools may refuse and fail with their own statuses; that is their job.
//
//   qzstress_hostile [--seconds S] [--seed X]
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "bridge/audio_region.h"
#include "bridge/midi_region.h"
#include "host/runner.h"
#include "platform/clock.h"
#include "tests/stress/stress_support.h"
#include "tests/support/process.h"

namespace {

using namespace qz::stress;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr char kSuite[] = "hostile-region";
// A tool run that takes this long hangs: qzcapture's own timeouts are 1 s.
constexpr auto kToolTimeout = std::chrono::seconds(60);
constexpr int kWritesPerBurst = 64;
constexpr auto kBurstPause = std::chrono::microseconds(50);
// Texts by which the sanitizers start their reports.
constexpr const char* kReportMarkers[] = {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:",
                                          "SUMMARY: UndefinedBehaviorSanitizer", "WARNING: ThreadSanitizer"};

// Values that sit on the edges of what the parties compare and mask: tick
// limits around now, the ring lengths, the sign bit, the magics.
std::uint64_t hostile_word(Random& random, std::uint64_t now) {
  const std::uint64_t edges[] = {0,
                                 1,
                                 ~std::uint64_t{0},
                                 std::uint64_t{1} << 63,
                                 (std::uint64_t{1} << 63) - 1,
                                 now,
                                 now - static_cast<std::uint64_t>(qz::audio::kStaleMs),
                                 now + static_cast<std::uint64_t>(qz::audio::kCaptureAheadMs),
                                 now + static_cast<std::uint64_t>(qz::audio::kCaptureAheadMs) + 1,
                                 now + 1000,
                                 qz::audio::kMagic,
                                 qz::midi::kMagic,
                                 qz::audio::kRingFrames,
                                 qz::audio::kRingFrames - 1,
                                 qz::midi::kRingSlots,
                                 qz::midi::kRingSlots + 1,
                                 std::uint64_t{1} << 32,
                                 0 - qz::audio::kRingFrames};
  switch (random.below(3)) {
    case 0:
      return random.next();
    case 1:
      return edges[random.below(std::size(edges))];
    default:  // near a plausible value: small counts and ticks just off
      return edges[random.below(std::size(edges))] + random.below(17) - 8;
  }
}

std::atomic<std::uint64_t>& word_at(void* base, std::size_t index) {
  return static_cast<std::atomic<std::uint64_t>*>(base)[index];
}

struct Scrambler {
  qz::audio::AudioRegion& audio;
  qz::midi::MidiRegion& midi;
  std::atomic<bool> stopping{false};
  std::atomic<std::uint64_t> writes{0};

  void run(std::uint64_t seed) {
    Random random(seed);
    constexpr std::size_t kAudioWords = qz::audio::kHeaderSize / 8;
    constexpr std::size_t kMidiWords = qz::midi::kHeaderSize / 8;
    while (!stopping.load()) {
      const std::uint64_t now = qz::platform::tick_ms();
      for (int i = 0; i < kWritesPerBurst; ++i) {
        switch (random.below(6)) {
          case 0:
            word_at(&audio, random.below(kAudioWords)).store(hostile_word(random, now));
            break;
          case 1:
            word_at(&midi, random.below(kMidiWords)).store(hostile_word(random, now));
            break;
          case 2: {  // ring garbage: any bit pattern, NaNs and infinities included
            auto& frame = audio.ring[random.below(qz::audio::kRingFrames)];
            std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(&frame)).store(random.next(),
                                                                                        std::memory_order_relaxed);
            break;
          }
          case 3: {  // a slot with a commit word that may look right
            const std::uint64_t s = midi.header.next_sequence.load() - random.below(64);
            auto& slot = midi.ring[s & qz::midi::kRingMask];
            slot.commit.store(random.chance(1, 2) ? s + 1 : hostile_word(random, now));
            std::atomic_ref<std::uint64_t>(slot.owner).store(random.next(), std::memory_order_relaxed);
            std::atomic_ref<std::uint64_t>(slot.position).store(hostile_word(random, now), std::memory_order_relaxed);
            std::atomic_ref<std::uint32_t>(slot.message)
                .store(static_cast<std::uint32_t>(random.next()), std::memory_order_relaxed);
            break;
          }
          default:  // open the gates now and then, so the paths behind them run on garbage too
            midi.header.accepted_owner.store(audio.header.owner_token.load());
            audio.header.capture_deadline.store(now + 1000);
            break;
        }
        writes.fetch_add(1, std::memory_order_relaxed);
      }
      std::this_thread::sleep_for(kBurstPause);
    }
  }
};

struct Run {
  std::string name;
  std::unique_ptr<Child> child;
  std::string log;
};

// Counts sanitizer reports in a log and shows the first lines of each.
int reports_in(const std::string& log, const std::string& name) {
  std::ifstream in(log);
  std::string line;
  int reports = 0;
  while (std::getline(in, line)) {
    for (const char* marker : kReportMarkers) {
      if (line.find(marker) != std::string::npos) {
        if (++reports <= 3) std::fprintf(stderr, "%s: %s\n", name.c_str(), line.c_str());
        break;
      }
    }
  }
  return reports;
}

}  // namespace

int main(int argc, char** argv) {
  Options options({{"seconds", 20}, {"seed", 0}});
  if (!options.parse(argc, argv)) return kExitBadArguments;
  const std::uint64_t seed = pick_seed(options.seed());
  default_sanitizer_options();
  SessionGuard session("stress-hostile");
  Mapped<qz::audio::AudioRegion> audio(qz::audio::kSectionName, qz::audio::kSectionSize);
  Mapped<qz::midi::MidiRegion> midi(qz::midi::kSectionName, qz::midi::kSectionSize);
  if (!audio.ok() || !midi.ok()) return kExitSetupFailed;
  char dir_template[] = "/tmp/qzstress-hostile-XXXXXX";
  if (mkdtemp(dir_template) == nullptr) return kExitSetupFailed;
  const std::filesystem::path dir = dir_template;
  auto program = [](const char* name) { return qz::test::sibling_program(name); };
  const std::string main_plugin = qz::test::sibling_file(qz::host::plugin_file_name("qzmain~"));
  const std::string midi_plugin = qz::test::sibling_file(qz::host::plugin_file_name("qzmidi"));

  int crashes = 0;
  int reports = 0;
  int hung = 0;
  auto finish = [&](Run& run, int status) {
    if (ended_by_signal(status)) {
      ++crashes;
      std::fprintf(stderr, "%s ended by signal %d\n", run.name.c_str(), status - 128);
    }
    reports += reports_in(run.log, run.name);
  };

  // The long-lived parties.
  std::vector<Run> parties;
  auto start_party = [&](const std::string& name, const std::string& path, std::vector<std::string> args) {
    const std::string log = (dir / (name + ".log")).string();
    parties.push_back({name, std::make_unique<Child>(path, std::move(args), log), log});
    return parties.back().child->started();
  };
  bool started = start_party("owner-1", program("qzstress_owner"), {main_plugin, "1", "64", "1"}) &&
                 start_party("owner-2", program("qzstress_owner"), {main_plugin, "2", "64", "1"}) &&
                 start_party("owner-3", program("qzstress_owner"), {main_plugin, "3", "4099", "1"}) &&
                 start_party("midi-feeder", program("qzstress_midi_feeder"), {midi_plugin, std::to_string(seed)}) &&
                 start_party("reader", program("qzstress_reader"), {}) &&
                 start_party("qzstat-watch", program("qzstat"), {"--watch", "--json", "--interval", "10"});
  if (!started) return kExitSetupFailed;

  Scrambler scrambler{*audio, *midi};
  std::thread scrambling([&] { scrambler.run(seed ^ 0x5C4A'3B1E); });

  // The one-shot tools, again and again.
  const std::vector<std::pair<std::string, std::vector<std::string>>> tools = {
      {"qzstat", {}},
      {"qzstat", {"--json"}},
      {"qzcapture",
       {"-d", "1", "--owner-timeout", "1", "--audio-timeout", "1", "-q", "-y", "-o", (dir / "capture.wav").string(),
        "-m", (dir / "capture.mid").string()}},
  };
  std::map<std::string, std::map<int, int>> statuses;  // tool run -> status -> runs
  const auto started_at = steady_clock::now();
  const auto end = started_at + std::chrono::seconds(options["seconds"]);
  for (std::size_t t = 0; steady_clock::now() < end; t = (t + 1) % tools.size()) {
    const auto& [name, args] = tools[t];
    Run run{name, std::make_unique<Child>(program(name.c_str()), args, (dir / "tool.log").string()),
            (dir / "tool.log").string()};
    const auto give_up = steady_clock::now() + kToolTimeout;
    int status = -1;
    while (!run.child->ended(status) && steady_clock::now() < give_up) std::this_thread::sleep_for(milliseconds(5));
    if (!run.child->ended(status)) {
      ++hung;
      std::fprintf(stderr, "%s hung\n", name.c_str());
      status = run.child->wait();  // the destructor's kill
    }
    finish(run, status);
    ++statuses[name + (args.empty() ? "" : " " + args[0])][status];
  }

  scrambler.stopping.store(true);
  scrambling.join();
  for (Run& party : parties) party.child->signal(party.name == "qzstat-watch" ? SIGINT : SIGTERM);
  int parties_failed = 0;
  for (Run& party : parties) {
    const int status = party.child->wait();
    if (status != 0) {
      ++parties_failed;
      std::fprintf(stderr, "%s ended with status %d\n", party.name.c_str(), status);
    }
    finish(party, status);
  }
  std::filesystem::remove_all(dir);
  const double seconds = std::chrono::duration<double>(steady_clock::now() - started_at).count();

  figure(kSuite, "seed", seed);
#if defined(QZ_STRESS_SANITIZERS)
  std::printf("%s sanitizers: %s\n", kSuite, QZ_STRESS_SANITIZERS);
#else
  std::printf("%s sanitizers: none (build the asan preset for them)\n", kSuite);
#endif
  figure(kSuite, "scrambled words and slots", scrambler.writes.load());
  for (const auto& [name, by_status] : statuses) {
    for (const auto& [status, runs] : by_status) {
      const std::string label = name + " runs ending " + std::to_string(status);
      figure(kSuite, label.c_str(), static_cast<std::uint64_t>(runs));
    }
  }
  figure(kSuite, "crashes", static_cast<std::uint64_t>(crashes));
  figure(kSuite, "sanitizer reports", static_cast<std::uint64_t>(reports));
  figure(kSuite, "hung tool runs", static_cast<std::uint64_t>(hung));
  figure(kSuite, "long-lived parties that failed", static_cast<std::uint64_t>(parties_failed));
  figure(kSuite, "time", seconds, "s");
  const bool passed = crashes == 0 && reports == 0 && hung == 0 && parties_failed == 0;
  return verdict(kSuite, passed, "crashes, reports, hangs or failed parties (see above)");
}
