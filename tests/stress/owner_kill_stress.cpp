// The owner kill loop: qzmain~ instances in owner processes of their own
// (qzstress_owner) contend for the audio bridge region while the owning one
// is killed (SIGKILL) or held (SIGSTOP, then SIGCONT) again and again, and an
// independent monitor (audio_monitor.h) holds every takeover to the rules:
// only of a stale owner and within the limit, a restart at frame 0 with the
// deadline cleared, never two writers.
//
// Then the stall case: an owner held between its owner check and its
// publication (an owner of very large blocks, stopped while the monitor sees
// it inside its copy), displaced, and let go again, must not publish its
// block into the new owner's stream.
//
//   qzstress_owner_kill [--seconds S] [--cycles N] [--stall-trials N] [--allowance-ms MS] [--seed X]
//
// --allowance-ms: how late past kStaleMs plus one block a takeover may come
// on a busy machine before it counts as a fault.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "bridge/audio_region.h"
#include "host/runner.h"
#include "tests/qzmain/tap_threads.h"
#include "tests/stress/audio_monitor.h"
#include "tests/stress/stress_support.h"
#include "tests/support/process.h"

namespace {

using namespace qz::stress;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr char kSuite[] = "owner-kill";
constexpr long kPacedBlock = qz::audio::test::kTapBlock;
// A quarter of the ring: the owner that is stalled in its copy spends nearly
// all its time there, and its late stores land in one quarter of the ring,
// away from the start of the new owner's stream.
constexpr long kStallBlock = static_cast<long>(qz::audio::kRingFrames / 4);
constexpr int kStandbys = 2;
// One block of a paced owner, with its sleep: the most a standby lets pass
// between two looks at the heartbeat.
constexpr std::int64_t kPacedBlockMs = 2;
constexpr auto kStopSettle = milliseconds(2000);
constexpr int kStallAttempts = 2000;

void pause_for(milliseconds span) { std::this_thread::sleep_for(span); }

template <typename Ready>
bool wait_until(Ready ready, milliseconds limit) {
  const auto give_up = steady_clock::now() + limit;
  while (!ready()) {
    if (steady_clock::now() > give_up) return false;
    pause_for(milliseconds(1));
  }
  return true;
}

class Owners {
 public:
  explicit Owners(std::string plugin) : plugin_(std::move(plugin)) {}
  int spawn(long block, bool paced) {
    const int id = next_id_++;
    auto child = std::make_unique<Child>(qz::test::sibling_program("qzstress_owner"),
                                         std::vector<std::string>{plugin_, std::to_string(id), std::to_string(block),
                                                                  paced ? "1" : "0"});
    if (!child->started()) return 0;
    children_[id] = std::move(child);
    return id;
  }
  Child* find(int id) {
    const auto it = children_.find(id);
    return it == children_.end() ? nullptr : it->second.get();
  }
  // Kills one and counts how it ended: SIGKILL is the only expected end.
  void kill(int id) {
    Child* child = find(id);
    if (child == nullptr) return;
    child->signal(SIGKILL);
    if (child->wait() != 128 + SIGKILL) ++bad_ends_;
    children_.erase(id);
  }
  // Asks every remaining one to end (it frees its instance) and checks that
  // it did, normally.
  void end_all() {
    for (auto& [id, child] : children_) {
      child->signal(SIGCONT);
      child->signal(SIGTERM);
    }
    for (auto& [id, child] : children_) {
      const int status = child->wait();
      if (status != 0) {
        ++bad_ends_;
        std::fprintf(stderr, "owner %d ended with status %d\n", id, status);
      }
    }
    children_.clear();
  }
  std::vector<int> ids() const {
    std::vector<int> all;
    for (const auto& entry : children_) all.push_back(entry.first);
    return all;
  }
  int bad_ends() const { return bad_ends_; }

 private:
  std::string plugin_;
  std::map<int, std::unique_ptr<Child>> children_;
  int next_id_ = 1;
  int bad_ends_ = 0;
};

bool stop_and_settle(Child& child) {
  child.signal(SIGSTOP);
  return wait_until([&] { return child.stopped(); }, kStopSettle);
}

struct LoopFigures {
  std::uint64_t cycles = 0;
  std::uint64_t kills = 0;
  std::uint64_t long_stops = 0;
  std::uint64_t short_stops = 0;
  std::uint64_t missing_takeovers = 0;
  std::uint64_t setup_faults = 0;
};

struct StallFigures {
  std::uint64_t trials = 0;
  std::uint64_t stops_tried = 0;
  std::uint64_t landed = 0;  // stops that held the owner inside its copy
  std::uint64_t published_after_displacement = 0;
  std::uint64_t setup_faults = 0;
};

// Waits for the next takeover after `seen` takeovers, and for the new
// owner's frames to name it.
bool await_takeover(const AudioMonitor& monitor, std::size_t seen, milliseconds limit) {
  return wait_until([&] { return monitor.takeovers() > seen && monitor.owner_id() != 0; }, limit);
}

void run_kill_loop(Owners& owners, const AudioMonitor& monitor, Random& random, steady_clock::time_point end,
                   std::uint64_t max_cycles, milliseconds takeover_limit, LoopFigures& f) {
  while (steady_clock::now() < end && f.cycles < max_cycles) {
    const int owner = monitor.owner_id();
    Child* child = owners.find(owner);
    if (child == nullptr) {
      ++f.setup_faults;
      std::fprintf(stderr, "the owner's frames name no running owner process (%d)\n", owner);
      return;
    }
    const std::size_t seen = monitor.takeovers();
    const std::uint64_t pick = random.below(100);
    if (pick < 45) {  // held shorter than the stale limit: it stays the owner
      if (!stop_and_settle(*child)) ++f.setup_faults;
      pause_for(milliseconds(1 + random.below(300)));
      child->signal(SIGCONT);
      ++f.short_stops;
    } else if (pick < 75) {
      owners.kill(owner);
      ++f.kills;
      if (!await_takeover(monitor, seen, takeover_limit)) ++f.missing_takeovers;
      if (owners.spawn(kPacedBlock, true) == 0) ++f.setup_faults;
    } else {  // held until displaced, then let go: it must find the new owner
      if (!stop_and_settle(*child)) ++f.setup_faults;
      ++f.long_stops;
      if (!await_takeover(monitor, seen, takeover_limit)) ++f.missing_takeovers;
      child->signal(SIGCONT);
    }
    ++f.cycles;
    pause_for(milliseconds(random.below(50)));
  }
}

// Whether the stopped owner `id` is inside its copy: the frame at the write
// index (the first of its block under way) already carries its stamp,
// following the last published frame. The quarter of the ring its block
// writes must not be the first, where the next owner's stream starts.
bool stopped_inside_copy(const qz::audio::AudioRegion& region, int id, std::uint64_t& write_index) {
  write_index = region.header.write_index.load();
  if (write_index == 0 || (write_index & qz::audio::kRingMask) < static_cast<std::uint64_t>(kStallBlock))
    return false;
  const auto& next = region.ring[write_index & qz::audio::kRingMask];
  const auto& last = region.ring[(write_index - 1) & qz::audio::kRingMask];
  const auto next_count = static_cast<std::uint32_t>(next.right);
  const auto last_count = static_cast<std::uint32_t>(last.right);
  return next.left == static_cast<float>(id) && last.left == static_cast<float>(id) &&
         next_count == (last_count + 1) % qz::audio::test::kStampModulus;
}

void run_stall_trial(Owners& owners, const AudioMonitor& monitor, const qz::audio::AudioRegion& region,
                     Random& random, milliseconds takeover_limit, StallFigures& f) {
  ++f.trials;
  // Hold every paced owner so that the owner of large blocks takes over.
  const int stalling = owners.spawn(kStallBlock, false);
  std::vector<Child*> held;
  for (int id : owners.ids()) {
    if (id == stalling) continue;
    Child* child = owners.find(id);
    if (stop_and_settle(*child)) held.push_back(child);
  }
  const bool took_over = wait_until([&] { return monitor.owner_id() == stalling; }, takeover_limit * 2);
  for (Child* child : held) child->signal(SIGCONT);
  Child* staller = owners.find(stalling);
  if (!took_over || staller == nullptr) {
    ++f.setup_faults;
    std::fprintf(stderr, "the owner of large blocks never took over\n");
    owners.kill(stalling);
    return;
  }

  std::uint64_t stalled_at = 0;
  bool landed = false;
  for (int attempt = 0; attempt < kStallAttempts && !landed; ++attempt) {
    ++f.stops_tried;
    if (!stop_and_settle(*staller)) break;
    landed = stopped_inside_copy(region, stalling, stalled_at);
    if (!landed) {
      staller->signal(SIGCONT);
      pause_for(milliseconds(random.below(3)));
    }
  }
  if (!landed) {
    owners.kill(stalling);
    return;
  }
  ++f.landed;
  const std::size_t seen = monitor.takeovers();
  if (!await_takeover(monitor, seen, takeover_limit)) {
    ++f.setup_faults;
    owners.kill(stalling);
    return;
  }
  // Let the new owner's stream begin, then let the stalled owner finish its
  // block. It must publish nothing: the write index stays in the new
  // owner's stream, far below where the stalled owner stood.
  pause_for(milliseconds(100));
  staller->signal(SIGCONT);
  const bool published = wait_until([&] { return region.header.write_index.load() >= stalled_at; }, milliseconds(500));
  if (published) {
    ++f.published_after_displacement;
    std::fprintf(stderr, "a displaced owner published its block: write index %llu, it stood at %llu\n",
                 static_cast<unsigned long long>(region.header.write_index.load()),
                 static_cast<unsigned long long>(stalled_at));
  }
  owners.kill(stalling);
}

}  // namespace

int main(int argc, char** argv) {
  Options options({{"seconds", 60}, {"cycles", 1'000'000}, {"stall-trials", 3}, {"allowance-ms", 500}, {"seed", 0}});
  if (!options.parse(argc, argv)) return kExitBadArguments;
  const std::uint64_t seed = pick_seed(kSuite, options.seed());
  Random random(seed);
  SessionGuard session("stress-owners");
  Mapped<qz::audio::AudioRegion> region(qz::audio::kSectionName, qz::audio::kSectionSize);
  if (!region.ok()) return kExitSetupFailed;

  const std::int64_t late_limit = qz::audio::kStaleMs + kPacedBlockMs + options["allowance-ms"];
  // How long to wait for a takeover before calling it missing: well past the
  // limit, so that a late one is measured and reported as late.
  const milliseconds takeover_limit(late_limit + 5000);
  AudioMonitor monitor(*region, static_cast<std::uint64_t>(kStallBlock), late_limit);
  Owners owners(qz::test::sibling_file(qz::host::plugin_file_name("qzmain~")));
  for (int i = 0; i <= kStandbys; ++i) {
    if (owners.spawn(kPacedBlock, true) == 0) return kExitSetupFailed;
  }
  if (!wait_until([&] { return monitor.owner_id() != 0; }, milliseconds(30'000))) {
    std::fprintf(stderr, "no owner wrote frames\n");
    return kExitSetupFailed;
  }

  const auto started = steady_clock::now();
  LoopFigures loop;
  run_kill_loop(owners, monitor, random, started + std::chrono::seconds(options["seconds"]),
                static_cast<std::uint64_t>(options["cycles"]), takeover_limit, loop);
  StallFigures stall;
  for (std::int64_t t = 0; t < options["stall-trials"]; ++t) run_stall_trial(owners, monitor, *region, random, takeover_limit, stall);
  pause_for(milliseconds(100));  // a last look at the stream
  monitor.stop();
  owners.end_all();
  const double seconds = std::chrono::duration<double>(steady_clock::now() - started).count();

  const MonitorFindings m = monitor.findings();
  std::int64_t min_latency = INT64_MAX;
  std::int64_t max_latency = 0;
  std::int64_t sum_latency = 0;
  std::uint64_t measured = 0;
  for (const Takeover& t : m.takeovers) {
    if (t.latency_ms < 0) continue;
    min_latency = std::min(min_latency, t.latency_ms);
    max_latency = std::max(max_latency, t.latency_ms);
    sum_latency += t.latency_ms;
    ++measured;
  }
  for (const std::string& what : m.faults) std::fprintf(stderr, "monitor: %s\n", what.c_str());

  figure(kSuite, "cycles", loop.cycles);
  figure(kSuite, "kills", loop.kills);
  figure(kSuite, "stops past the stale limit", loop.long_stops);
  figure(kSuite, "short stops", loop.short_stops);
  figure(kSuite, "takeovers measured", measured);
  if (measured > 0) {
    figure(kSuite, "takeover after last heartbeat, least", static_cast<double>(min_latency), "ms");
    figure(kSuite, "takeover after last heartbeat, mean",
           static_cast<double>(sum_latency) / static_cast<double>(measured), "ms");
    figure(kSuite, "takeover after last heartbeat, most", static_cast<double>(max_latency), "ms");
  }
  figure(kSuite, "takeover limit", static_cast<double>(late_limit), "ms");
  figure(kSuite, "missing takeovers", loop.missing_takeovers);
  figure(kSuite, "early takeovers", m.early_takeovers);
  figure(kSuite, "late takeovers", m.late_takeovers);
  figure(kSuite, "restarts seen from frame 0", m.restarts_checked);
  figure(kSuite, "claims without a clean restart", m.reset_faults);
  figure(kSuite, "windows checked", m.windows_checked);
  figure(kSuite, "windows with two writers", m.bad_windows);
  figure(kSuite, "write index went back", m.index_went_back);
  figure(kSuite, "stall trials", stall.trials);
  figure(kSuite, "stall stops tried", stall.stops_tried);
  figure(kSuite, "stall stops inside the copy", stall.landed);
  figure(kSuite, "displaced owners that published", stall.published_after_displacement);
  figure(kSuite, "time", seconds, "s");

  std::string why;
  if (loop.setup_faults + stall.setup_faults != 0 || owners.bad_ends() != 0) why = "an owner process failed";
  if (loop.missing_takeovers != 0) why = "an owner was never taken over";
  if (m.early_takeovers + m.late_takeovers != 0) why = "a takeover outside its time";
  if (m.reset_faults != 0) why = "a claim without a clean restart";
  if (m.bad_windows + m.index_went_back != 0 || stall.published_after_displacement != 0) why = "two writers";
  if (stall.trials > 0 && stall.landed == 0) why = "no stop held the large-block owner inside its copy";
  if (measured == 0) why = "no takeover measured";
  return verdict(kSuite, why.empty(), why);
}
