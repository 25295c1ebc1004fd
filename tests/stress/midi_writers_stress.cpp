// Many writers: WRITERS processes (qzstress_midi_writer), each of THREADS
// threads posting through OBJECTS qzmidi objects of the real plug-in file,
// while this process reads the MIDI ring as a consumer does, in sequence
// order, and the writers hold back so that the reader keeps up. Every event
// must be read, whole (owner, port, status of its object), exactly once and
// in each object's order; positions never go back for one object nor lie
// ahead of the audio write index.
//
//   qzstress_midi_writers [--writers N] [--threads N] [--objects N] [--seconds S] [--seed X]
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bridge/audio_region.h"
#include "bridge/midi_region.h"
#include "host/runner.h"
#include "platform/clock.h"
#include "tests/qzmidi/midi_events.h"
#include "tests/stress/stress_support.h"
#include "tests/stress/writers_control.h"
#include "tests/support/process.h"

namespace {

using namespace qz::stress;
using namespace qz::midi::test;

constexpr char kSuite[] = "midi-writers";
// Stored below as both the audio owner and the accepted owner; the tap posts only while the two
// are equal and not 0. An event that carries another owner counts as torn.
constexpr std::uint64_t kToken = 0x5EED'0000'5778'0001;
constexpr auto kReadyTimeout = std::chrono::seconds(120);
// A slot taken but not committed for this long means a writer died or hangs
// inside a post: fail rather than wait for ever.
constexpr auto kStuckSlotTimeout = std::chrono::seconds(20);
// Limits only the lines printed; the counters in Findings go on past it.
constexpr int kMaxReportedFaults = 10;

// What the reader knows of one object. received counts the indices accounted for, those skipped by
// a gap included, so received % kIndexModulus is the next index due.
struct ObjectTrack {
  std::uint64_t received = 0;
  std::uint64_t last_position = 0;
};

struct Findings {
  std::uint64_t read = 0;
  std::uint64_t torn = 0;
  std::uint64_t missing = 0;
  std::uint64_t duplicated = 0;
  std::uint64_t overwritten = 0;
  std::uint64_t position_faults = 0;
  std::uint64_t max_lag = 0;
  int reported = 0;
};

void report(Findings& f, const std::string& what) {
  if (f.reported++ < kMaxReportedFaults) std::fprintf(stderr, "%s\n", what.c_str());
}

// Judges one committed event against what its object must have sent.
void check_event(std::uint64_t s, const SlotFields& slot, std::uint64_t write_index, int objects,
                 std::vector<ObjectTrack>& tracks, Findings& f) {
  const Decoded d = decode(slot.message);
  // The test d.id < objects must hold before the id is used as an index into tracks.
  const bool whole = slot.owner == kToken && (qz::midi::message_status(slot.message) & 0xF0) == kNoteOn &&
                     d.id < objects &&
                     qz::midi::message_port(slot.message) == static_cast<std::uint32_t>(port_of(d.id));
  // The track stays as it was, so if an object's event is torn, its next whole event shows a gap
  // of one and adds to missing as well.
  if (!whole) {
    ++f.torn;
    report(f, "event " + std::to_string(s) + ": not whole, message " + std::to_string(slot.message));
    return;
  }
  ObjectTrack& track = tracks[static_cast<std::size_t>(d.id)];
  // Each object posts from one thread, in order: its indices follow each
  // other modulo kIndexModulus. Ahead means events went missing, behind
  // means one came twice.
  const std::uint32_t expected = static_cast<std::uint32_t>(track.received % kIndexModulus);
  // The unsigned difference carries over the wrap of the index, provided kIndexModulus is a power
  // of two. With 5 expected, index 7 gives 2: two events are missing and received grows by 3, so 8
  // is due next. Index 4 gives kIndexModulus - 1, which lies in the upper half: a duplicate, and
  // received stays.
  const std::uint32_t ahead = (static_cast<std::uint32_t>(d.index) - expected) % kIndexModulus;
  if (ahead != 0) {
    if (ahead < kIndexModulus / 2) {
      f.missing += ahead;
    } else {
      ++f.duplicated;
    }
    report(f, "event " + std::to_string(s) + ": object " + std::to_string(d.id) + " index " +
                  std::to_string(d.index) + ", expected " + std::to_string(expected));
  }
  track.received += ahead < kIndexModulus / 2 ? ahead + 1 : 0;
  // Equal positions are allowed, because many events can be posted between two steps of the audio
  // clock.
  if (slot.position < track.last_position || slot.position > write_index) {
    ++f.position_faults;
    report(f, "event " + std::to_string(s) + ": position " + std::to_string(slot.position));
  }
  // Stored after a fault too, so one step back is counted once and later events are judged from
  // the new position.
  track.last_position = slot.position;
}

}  // namespace

int main(int argc, char** argv) {
  Options options({{"writers", 3}, {"threads", 2}, {"objects", 2}, {"seconds", 10}, {"seed", 0}});
  if (!options.parse(argc, argv)) return kExitBadArguments;
  const WriterShape shape{static_cast<int>(options["writers"]), static_cast<int>(options["threads"]),
                          static_cast<int>(options["objects"]), 0};
  const int objects = shape.writers * shape.threads * shape.objects;
  if (shape.writers < 1 || shape.threads < 1 || shape.objects < 1 || objects > kMaxObjects) {
    std::fprintf(stderr, "writers x threads x objects must lie in 1..%d\n", kMaxObjects);
    return kExitBadArguments;
  }
  const std::uint64_t seed = pick_seed(kSuite, options.seed());
  SessionGuard session("stress-writers", {kWritersControlName});

  Mapped<qz::audio::AudioHeader> audio(qz::audio::kSectionName, qz::audio::kSectionSize,
                                       qz::audio::kMidiHeaderPrefix);
  Mapped<qz::midi::MidiRegion> midi(qz::midi::kSectionName, qz::midi::kSectionSize, qz::midi::kSectionSize);
  Mapped<WritersControl> control(kWritersControlName, kWritersControlSize);
  if (!audio.ok() || !midi.ok() || !control.ok()) return kExitSetupFailed;
  // These three stores open the gate before any writer exists. The deadline, one hour ahead in
  // milliseconds, is not renewed, so it has to cover the wait for the writers as well as the run.
  audio->owner_token.store(kToken);
  midi->header.accepted_owner.store(kToken);
  audio->capture_deadline.store(qz::platform::tick_ms() + 3'600'000);

  const std::string plugin = qz::test::sibling_file(qz::host::plugin_file_name("qzmidi"));
  std::vector<std::unique_ptr<Child>> writers;
  for (int w = 0; w < shape.writers; ++w) {
    // The order of the arguments is the one the writer reads from argv. Seeds lie 1000 apart, so
    // with seed 7 writer 2 gets 2007, to which each of its threads adds the id of its first
    // object.
    writers.push_back(std::make_unique<Child>(
        qz::test::sibling_program("qzstress_midi_writer"),
        std::vector<std::string>{plugin, std::to_string(w), std::to_string(shape.writers),
                                 std::to_string(shape.threads), std::to_string(shape.objects),
                                 std::to_string(seed + static_cast<std::uint64_t>(w) * 1000)}));
    if (!writers.back()->started()) return kExitSetupFailed;
  }
  const auto ready_by = std::chrono::steady_clock::now() + kReadyTimeout;
  // A writer adds 1 once its objects are made and its sections mapped. One that fails earlier
  // never counts, so its exit is looked for here instead of waiting out the timeout.
  while (control->ready.load() < static_cast<std::uint64_t>(shape.writers)) {
    int status = 0;
    for (auto& w : writers) {
      if (w->ended(status)) {
        std::fprintf(stderr, "a writer ended before the start with status %d\n", status);
        return kExitSetupFailed;
      }
    }
    if (std::chrono::steady_clock::now() > ready_by) return kExitSetupFailed;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }

  // The audio stream moves on while they post, as a running owner's does.
  std::atomic<bool> reading{true};
  std::thread audio_clock([&] {
    while (reading.load()) {
      audio->write_index.fetch_add(64);
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });

  Findings f;
  std::vector<ObjectTrack> tracks(static_cast<std::size_t>(objects));
  const auto started = std::chrono::steady_clock::now();
  const auto stop_at = started + std::chrono::seconds(options["seconds"]);
  auto last_progress = started;
  bool stuck = false;
  control->go.store(1);
  // The next sequence number to read; everything below it has been judged or counted as
  // overwritten.
  std::uint64_t s = 0;
  for (;;) {
    // Sequence numbers below end are taken, but their slots may not be committed yet.
    const std::uint64_t end = midi->header.next_sequence.load();
    if (end > s) f.max_lag = std::max(f.max_lag, end - s);
    const std::uint64_t before = s;
    while (s < end) {
      // A committed slot holds its sequence number plus one, so event 0 shows 1 and cannot be
      // confused with a slot still at 0.
      const std::uint64_t commit = midi->ring[s & qz::midi::kRingMask].commit.load();
      if (commit > s + 1) {  // a later lap: the ring overtook the reader
        ++f.overwritten;
        report(f, "event " + std::to_string(s) + " overwritten before it was read");
        ++s;
        continue;
      }
      // Later slots wait too, even if committed, which keeps the reading in sequence order.
      if (commit != s + 1) break;  // still being written: come back to it
      const SlotFields slot = read_slot(*midi, s);
      // The fields are good only if commit is the same before and after the copy. s does not move
      // here, so the next turn looks at the slot again and counts the loss.
      if (midi->ring[s & qz::midi::kRingMask].commit.load() != s + 1) continue;  // overwritten meanwhile
      // The write index is loaded after the slot was read. It only grows, so a position taken from
      // it before the commit cannot lie ahead of it.
      check_event(s, slot, audio->write_index.load(), objects, tracks, f);
      ++f.read;
      ++s;
    }
    // The writers measure their lag against this value and would pause until stop if it no longer
    // moved.
    control->reader_next.store(s);
    const auto now = std::chrono::steady_clock::now();
    if (s != before) last_progress = now;
    if (now >= stop_at) control->stop.store(1);
    // Writers may still post after end was loaded. Only when all have ended and next_sequence
    // still equals s is nothing left to read.
    if (s == end && control->stop.load() != 0) {
      bool all_ended = true;
      int status = 0;
      for (auto& w : writers) all_ended = all_ended && w->ended(status);
      if (all_ended && s == midi->header.next_sequence.load()) break;
    }
    if (s < end && now - last_progress > kStuckSlotTimeout) {
      stuck = true;
      report(f, "event " + std::to_string(s) + " never committed");
      // Also releases writers held in their pacing loop, which would otherwise wait for a reader
      // that has left.
      control->stop.store(1);
      break;
    }
    if (s == before) std::this_thread::yield();
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  reading = false;
  // The thread uses the audio mapping and the local flag, so it must end before either goes away.
  audio_clock.join();

  bool writers_ok = true;
  for (auto& w : writers) {
    // Writers free their objects just before they end, so the sent and port counts below are final
    // only after this loop.
    const int status = w->wait();
    if (status != 0) {
      writers_ok = false;
      std::fprintf(stderr, "a writer ended with status %d\n", status);
    }
  }
  std::uint64_t sent = 0;
  std::uint64_t unread = 0;
  for (int id = 0; id < objects; ++id) {
    const std::uint64_t sent_here = control->sent[id].load();
    sent += sent_here;
    // Finds losses at the tail, which no later event revealed. If 10 were sent and index 7 was the
    // last read, received is 8 and 2 are unread; earlier gaps are already in f.missing.
    if (tracks[static_cast<std::size_t>(id)].received < sent_here)
      unread += sent_here - tracks[static_cast<std::size_t>(id)].received;
  }
  bool counts_back = true;
  for (int p = 0; p < qz::midi::kPorts; ++p) counts_back = counts_back && midi->header.port_count[p].load() == 0;

  figure(kSuite, "processes x threads x objects", static_cast<std::uint64_t>(objects));
  figure(kSuite, "events sent", sent);
  figure(kSuite, "events read", f.read);
  figure(kSuite, "events per second", static_cast<std::uint64_t>(static_cast<double>(f.read) / seconds));
  figure(kSuite, "largest lag of the reader", f.max_lag);
  figure(kSuite, "torn", f.torn);
  figure(kSuite, "duplicated", f.duplicated);
  figure(kSuite, "missing", f.missing + unread);
  figure(kSuite, "overwritten before read", f.overwritten);
  figure(kSuite, "position faults", f.position_faults);
  figure(kSuite, "time", seconds, "s");
  // sent > 0 keeps an empty run, where all the counts agree at 0, from passing.
  const bool passed = writers_ok && counts_back && !stuck && sent > 0 && f.read == sent && f.torn == 0 &&
                      f.duplicated == 0 && f.missing + unread == 0 && f.overwritten == 0 && f.position_faults == 0;
  return verdict(kSuite, passed,
                 !writers_ok    ? "a writer failed"
                 : !counts_back ? "port counts not back to 0"
                 : stuck        ? "a slot was never committed"
                 : sent == 0    ? "nothing was sent"
                                : "events lost, torn, duplicated or misplaced (see above)");
}
