/*
 * Copies a live region header word by word until two successive copies match, one template serving
 * both header kinds through the read_once overloads.
 */
#include "consumer/header_snapshot.h"

namespace qz::consumer {
namespace {

AudioHeaderSnapshot read_once(const audio::AudioHeader& h) {
  AudioHeaderSnapshot s;
  s.magic = h.magic.load();
  s.sample_rate = audio::as_signed(h.sample_rate.load());
  s.write_index = h.write_index.load();
  s.heartbeat = h.heartbeat.load();
  s.capture_deadline = h.capture_deadline.load();
  s.owner_token = h.owner_token.load();
  s.frame_total = audio::as_signed(h.frame_total.load());
  return s;
}

MidiHeaderSnapshot read_once(const midi::MidiHeader& h) {
  MidiHeaderSnapshot s;
  s.magic = h.magic.load();
  s.next_sequence = h.next_sequence.load();
  s.accepted_owner = h.accepted_owner.load();
  for (int i = 0; i < midi::kPorts; ++i) s.port_count[static_cast<std::size_t>(i)] = h.port_count[i].load();
  return s;
}

template <typename Header>
auto snapshot_of(const Header& header) {
  auto previous = read_once(header);
  // The read above is the first try, so attempts 1 to 15 bring the total to at most 16 reads.
  for (int attempt = 1; attempt < kSnapshotTries; ++attempt) {
    auto current = read_once(header);
    // Equality also covers consistent, which read_once leaves false in both copies, so it may be
    // set only after the match.
    if (current == previous) {
      current.consistent = true;
      return current;
    }
    previous = current;
  }
  // Still marked inconsistent, since read_once never sets the flag.
  return previous;
}

}  // namespace

AudioHeaderSnapshot snapshot(const audio::AudioHeader& header) { return snapshot_of(header); }
MidiHeaderSnapshot snapshot(const midi::MidiHeader& header) { return snapshot_of(header); }

}  // namespace qz::consumer
