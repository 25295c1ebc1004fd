// Hostile region contents: while owner processes (qzmain~), a MIDI feeder
// (qzmidi), a reader of the reader library and qzstat --watch run, and
// qzstat and qzcapture are started again and again, a scrambler in this
// process writes random and edge-case values into the header words of both
// regions and garbage into both rings, at a high rate. Whatever the regions
// hold, nothing may crash, hang or draw a sanitizer report (built with the
// address and undefined sanitizers, every process of the run is checked).
// The tools may refuse and fail with their own statuses; that is their job.
//
// With --deterministic 1 it is one process and one thread instead: the
// scrambler's bursts, an honest owner's blocks and the reader library's calls
// (audio and MIDI reads, capture control, header snapshots, the frame clock
// and its estimate) take turns in an order drawn from the seed, on a clock
// of its own that steps by amounts drawn from the seed too. Nothing then
// depends on how processes are scheduled, so a seed replays exactly: the
// form a finding takes as a fixed-seed regression case.
//
//   qzstress_hostile [--seconds S] [--seed X]
//   qzstress_hostile --deterministic 1 [--steps N] [--seed X]
#include <array>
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
#include "consumer/audio_reader.h"
#include "consumer/capture_control.h"
#include "consumer/frame_clock.h"
#include "consumer/header_snapshot.h"
#include "consumer/midi_reader.h"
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

// One burst: kWritesPerBurst hostile header words, ring frames and slots,
// around the tick `now`.
void scramble(Random& random, qz::audio::AudioRegion& audio, qz::midi::MidiRegion& midi, std::uint64_t now) {
  constexpr std::size_t kAudioWords = qz::audio::kHeaderSize / 8;
  constexpr std::size_t kMidiWords = qz::midi::kHeaderSize / 8;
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
  }
}

struct Scrambler {
  qz::audio::AudioRegion& audio;
  qz::midi::MidiRegion& midi;
  std::atomic<bool> stopping{false};
  std::atomic<std::uint64_t> bursts{0};

  void run(std::uint64_t seed) {
    Random random(seed);
    while (!stopping.load()) {
      scramble(random, audio, midi, qz::platform::tick_ms());
      bursts.fetch_add(1, std::memory_order_relaxed);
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

// The deterministic run: every turn and every step of its clock drawn from
// the seed. Ends by itself after `steps` turns; a fault ends it sooner, by
// the sanitizer's report or a crash.
int run_deterministic(std::uint64_t seed, std::int64_t steps, qz::audio::AudioRegion& audio,
                      qz::midi::MidiRegion& midi) {
  Random random(seed);
  // The clock starts anywhere a machine's uptime may be, and keeps the tick
  // (ms) and the high-resolution time (ns) the parties read in step.
  std::int64_t now_ns = static_cast<std::int64_t>(random.below(std::uint64_t{1} << 52)) + 1'000'000'000;
  auto now_ms = [&] { return static_cast<std::uint64_t>(now_ns / 1'000'000); };
  qz::consumer::CaptureControl control(audio, midi);
  qz::consumer::AudioReader audio_reader(audio);
  qz::consumer::MidiReader midi_reader(midi);
  qz::consumer::FrameClock clock;
  audio_reader.start(now_ms());
  midi_reader.start();
  static std::array<qz::audio::AudioFrame, 8192> frames;
  static std::array<qz::consumer::MidiEvent, 1024> events;
  std::uint64_t bursts = 0, blocks = 0, frames_read = 0, events_read = 0, polls = 0, valid = 0;
  // The honest owner: its token, rate and own count of frames, published a
  // 64-frame block at a time as the time since its claim makes them due.
  std::uint64_t owner = 0, rate = 48000, owned_frames = 0;
  std::int64_t claimed_ns = now_ns;
  // Hostile spells, with a burst in one turn of four, alternate with quiet
  // ones, in which the clock's estimate comes to be valid, so that the next
  // spell's garbage meets a valid estimate too.
  bool hostile = true;
  for (std::int64_t step = 0; step < steps; ++step) {
    if (step % 20'000 == 0) hostile = random.chance(1, 2);
    switch (random.below(8)) {
      case 0:
        if (hostile) {
          scramble(random, audio, midi, now_ms());
          ++bursts;
        }
        break;
      case 1:
      case 2: {  // the owner: now and then a claim, else the blocks due
        auto& h = audio.header;
        if (owner == 0 || random.chance(1, 20'000)) {
          owner = random.next() | 1;
          rate = random.chance(1, 2) ? 48000 : 44100;
          owned_frames = 0;
          claimed_ns = now_ns;
          h.owner_token.store(owner);
          h.sample_rate.store(rate);
        }
        const auto due = static_cast<std::uint64_t>((now_ns - claimed_ns) / 1000) * rate / 1'000'000 / 64 * 64;
        if (due > owned_frames) {
          owned_frames = due;
          h.write_index.store(owned_frames);
          ++blocks;
        }
        h.heartbeat.store(now_ms());
        break;
      }
      case 3: {
        const qz::consumer::AudioRead read = audio_reader.read(frames, now_ms());
        frames_read += read.frames;
        // As a consumer that goes on: from where the region stands now.
        if (read.region_invalid) audio_reader.start(now_ms());
        break;
      }
      case 4:
        events_read += midi_reader.read(events, now_ms()).events;
        break;
      case 5:
        if (random.chance(1, 100)) {
          control.close();
        } else {
          control.keep_open(now_ms());
        }
        (void)qz::consumer::snapshot(audio.header);
        (void)qz::consumer::snapshot(midi.header);
        break;
      default: {  // the clock: a poll (now and then preempted in its middle), the estimate, frames placed by it
        const auto& h = audio.header;
        const std::uint64_t index = h.write_index.load();
        const std::int64_t before_ns = now_ns;
        now_ns += static_cast<std::int64_t>(random.chance(1, 50) ? random.below(20'000'000) : random.below(2'000));
        clock.observe(h.owner_token.load(), static_cast<std::int64_t>(h.sample_rate.load()), index, before_ns, now_ns);
        ++polls;
        if (random.chance(1, 16)) {
          const qz::consumer::ClockEstimate e = clock.estimate();
          if (e.valid) {
            ++valid;
            (void)qz::consumer::frame_at_time(e, qz::consumer::time_of_frame(e, index));
            (void)qz::consumer::frame_at_time(e, now_ns);
          }
        }
        break;
      }
    }
    // Steps of a busy reader, about a block's time, and now and then a stall.
    if (random.chance(1, 5'000)) {
      now_ns += static_cast<std::int64_t>(random.below(2'000'000'000));
    } else {
      now_ns += static_cast<std::int64_t>(random.below(random.chance(1, 2) ? 50'000 : 1'500'000));
    }
  }
  control.close();
  std::printf("%s mode: deterministic, one process\n", kSuite);
  figure(kSuite, "turns", static_cast<std::uint64_t>(steps));
  figure(kSuite, "scrambled words and slots", bursts * kWritesPerBurst);
  figure(kSuite, "owner publishes", blocks);
  figure(kSuite, "frames read", frames_read);
  figure(kSuite, "events read", events_read);
  figure(kSuite, "clock polls", polls);
  figure(kSuite, "valid clock estimates", valid);
  // Reaching here is the check: a sanitizer's report or a crash ends the
  // process before.
  return verdict(kSuite, true, "");
}

}  // namespace

int main(int argc, char** argv) {
  Options options({{"seconds", 20}, {"seed", 0}, {"deterministic", 0}, {"steps", 3'000'000}});
  if (!options.parse(argc, argv)) return kExitBadArguments;
  const std::uint64_t seed = pick_seed(kSuite, options.seed());
  default_sanitizer_options();
  SessionGuard session("stress-hostile");
  Mapped<qz::audio::AudioRegion> audio(qz::audio::kSectionName, qz::audio::kSectionSize);
  Mapped<qz::midi::MidiRegion> midi(qz::midi::kSectionName, qz::midi::kSectionSize);
  if (!audio.ok() || !midi.ok()) return kExitSetupFailed;
  if (options["deterministic"] != 0) return run_deterministic(seed, options["steps"], *audio, *midi);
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

#if defined(QZ_STRESS_SANITIZERS)
  std::printf("%s sanitizers: %s\n", kSuite, QZ_STRESS_SANITIZERS);
#else
  std::printf("%s sanitizers: none (build the asan preset for them)\n", kSuite);
#endif
  figure(kSuite, "scrambled words and slots", scrambler.bursts.load() * kWritesPerBurst);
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
