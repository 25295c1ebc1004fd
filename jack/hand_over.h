// What qzjack's reader thread and the JACK process callback share: three
// single-producer single-consumer rings and a few atomic words. Nothing here
// locks, and the callback's side never allocates or calls the system.
//
// Streams are told apart by a generation number. The reader starts a new
// one whenever what it hands over stops following on from what came before
// (a new owner, a rate change, a lap, a relock): it raises `generation`,
// then waits for the callback to acknowledge it before pushing frames of the
// new stream. The callback, on seeing a new generation, drops whatever is
// still queued and plays silence until a whole period of the new stream is
// there, so no stale frame is ever heard after a break.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "bridge/audio_region.h"
#include "bridge/midi_region.h"
#include "jack/spsc_ring.h"

namespace qz::jack {

// Output frames at the server's rate. 2^17 frames: 2.7 s at 48 kHz, 0.68 s at
// 192 kHz, above the longest latency qzjack lets a user ask for.
inline constexpr std::size_t kAudioHandOverFrames = std::size_t{1} << 17;
inline constexpr std::size_t kMidiHandOverEvents = 4096;
inline constexpr std::size_t kCycleRecords = 512;
inline constexpr int kMidiPorts = midi::kPorts;

struct MidiOut {
  std::uint64_t generation;
  std::uint64_t frame;  // output frame of the generation at which it plays
  std::uint8_t port;    // 1 to 8
  std::uint8_t size;    // 2 or 3
  std::uint8_t bytes[3];
  // Goes out at the start of the next cycle, whether a stream plays or not:
  // the note-offs of the notes a stream that ended left sounding.
  bool immediate;
};

// One process cycle, as the callback saw it.
struct CycleRecord {
  std::uint64_t generation;
  std::uint64_t first_frame;     // output frame of the generation played first in the cycle
  std::uint64_t server_frames;   // the server's frame time at the cycle's start
  std::int64_t start_ns;         // and JACK's filtered time of it, on JACK's clock, in ns
  std::uint32_t frames;          // the period
  std::uint32_t played;          // frames of the generation played (the rest was silence)
};

struct HandOver {
  SpscRing<audio::AudioFrame, kAudioHandOverFrames> audio;
  SpscRing<MidiOut, kMidiHandOverEvents> midi;
  SpscRing<CycleRecord, kCycleRecords> cycles;
  std::atomic<std::uint64_t> generation{1};    // written by the reader
  std::atomic<std::uint64_t> acknowledged{0};  // written by the callback
  // Counted by the callback: cycles of a playing stream that found fewer
  // frames than the period.
  std::atomic<std::uint64_t> underruns{0};
  // The JACK MIDI port of each qzmidi port, once the reader has made it
  // (opaque to this header: the JACK glue's port handles).
  std::array<std::atomic<void*>, kMidiPorts> midi_ports{};
};

}  // namespace qz::jack
