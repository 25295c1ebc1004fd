// Consistent copies of the region headers.
//
// Each header word is atomic on its own, but the words move independently:
// the owner stores sample rate, heartbeat and frame total one after the other
// every block, and a claim resets write index, deadline and magic in turn. A
// snapshot reads every word, then reads them all again, and keeps the copy
// only when the two reads agree, so that no word comes from a different
// moment than the others. A writer that never pauses could keep two reads
// from agreeing: after kSnapshotTries the last copy is returned marked
// inconsistent rather than waiting on it.
#pragma once

#include <array>
#include <cstdint>

#include "bridge/audio_region.h"
#include "bridge/midi_region.h"

namespace qz::consumer {

inline constexpr int kSnapshotTries = 16;

struct AudioHeaderSnapshot {
  std::uint64_t magic = 0;
  std::int64_t sample_rate = 0;
  std::uint64_t write_index = 0;
  std::uint64_t heartbeat = 0;
  std::uint64_t capture_deadline = 0;
  std::uint64_t owner_token = 0;
  std::int64_t frame_total = 0;
  bool consistent = false;  // two successive reads agreed
  bool operator==(const AudioHeaderSnapshot&) const = default;
};

struct MidiHeaderSnapshot {
  std::uint64_t magic = 0;
  std::uint64_t next_sequence = 0;
  std::uint64_t accepted_owner = 0;
  std::array<std::int64_t, midi::kPorts> port_count{};  // port 1 first
  bool consistent = false;
  bool operator==(const MidiHeaderSnapshot&) const = default;
};

AudioHeaderSnapshot snapshot(const audio::AudioHeader& header);
MidiHeaderSnapshot snapshot(const midi::MidiHeader& header);

}  // namespace qz::consumer
