// The state of both regions, as qzstat reports it.
#pragma once

#include <cstdint>
#include <string>

#include "consumer/header_snapshot.h"
#include "consumer/regions.h"

namespace qz::consumer {

struct RegionsStatus {
  std::uint64_t now_ms = 0;
  bool audio_exists = false;  // mapped and read
  std::string audio_name;     // the name the platform knows it by
  std::string audio_refused;  // an object under the name that is not used: why, and how to remove it
  AudioHeaderSnapshot audio;
  bool midi_exists = false;
  std::string midi_name;
  std::string midi_refused;
  MidiHeaderSnapshot midi;
};

// Reads both regions; a region that is absent is reported so, and is not
// created. now_ms is the tick the ages and the deadline are measured from.
RegionsStatus read_status(const Regions& regions, std::uint64_t now_ms);

// What the audio header says, in words: "no owner", "owned, capture
// closed", "owned, capture open", or "owner stale" for a heartbeat that any
// audio tap may now displace.
std::string audio_state(const AudioHeaderSnapshot& audio, std::uint64_t now_ms);

// True while an owner would write audio: deadline not 0, not past, and at
// most kCaptureAheadMs ahead.
bool capture_window_open(std::uint64_t deadline, std::uint64_t now_ms);

std::string format_text(const RegionsStatus& status);
// One JSON object on one line. Tokens and magics are hexadecimal strings
// (64-bit values do not survive every JSON reader as numbers); counts,
// indices and times are numbers.
std::string format_json(const RegionsStatus& status);

}  // namespace qz::consumer
