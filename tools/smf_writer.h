// A Standard MIDI File of captured events, timed by the audio frame at which
// each arrived.
//
// Format 1: track 0 holds the tempo, and each MIDI port gets a track of its
// own, named "port N", so that events of two ports on the same channel stay
// apart. Division and tempo are chosen so that one tick is one audio frame
// whenever the sample rate allows it (120 beats per minute at sample rate / 2
// ticks per quarter note up to 65,534 Hz; otherwise the smallest exact pair);
// only for a sample rate with no exact pair in the format's limits are ticks
// rounded to the nearest frame.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/file_creation.h"

namespace qz::consumer {

struct SmfEvent {
  std::uint64_t frame = 0;  // audio frame of the capture, from 0
  std::uint8_t port = 1;
  std::uint8_t status = 0;  // 0x80 to 0xEF
  std::uint8_t data1 = 0;
  std::uint8_t data2 = 0;
};

struct SmfTiming {
  std::uint16_t division = 0;     // ticks per quarter note
  std::uint32_t tempo_us = 0;     // microseconds per quarter note
  bool exact = false;             // one tick is exactly one frame
};

SmfTiming smf_timing(std::int64_t sample_rate);

// The whole file. Events keep their order where frames are equal.
std::vector<std::uint8_t> encode_smf(const std::vector<SmfEvent>& events, std::int64_t sample_rate);

// Writes the file whole or not at all (what was there before stays, and a
// link by that name is replaced, never followed); false with a reason on
// failure.
bool write_smf(const std::string& path, const std::vector<SmfEvent>& events, std::int64_t sample_rate,
               std::string* error);

// Creates the file at `path` (tools/file_creation.h) and writes it; a file
// that cannot be written whole is removed. `*name_taken` says whether it
// failed because the name exists.
bool create_smf(const std::string& path, const std::vector<SmfEvent>& events, std::int64_t sample_rate,
                FileCreation creation, std::string* error, bool* name_taken = nullptr);

}  // namespace qz::consumer
