// A session for qzrun: the signal to play into qzmain~ and the MIDI bytes to
// feed to qzmidi objects, as data. The text format, one statement a line,
// '#' to the end of a line is a comment:
//
//   sample_rate 48000        Hz, given to the signal chain (dsp64)
//   block 64                 frames per perform call
//   duration 6               seconds to play, rounded up to whole blocks
//   left sine 440 0.5        signal of the left inlet (see below)
//   right frame_index        signal of the right inlet
//   port 1                   creates "qzmidi 1"; one line per object
//   midi 4800 1 90 3C 64     at frame 4800, send to qzmidi 1 the bytes
//                            0x90 0x3C 0x64, one integer each, just before
//                            the block that starts at that frame
//
// Signals: "sine <Hz> <amplitude>", "constant <value>", "silence", and
// "frame_index": each frame's number in the session as its sample value,
// exact in 32-bit float below 2^24 frames (about 349 s at 48 kHz), so that a
// capture tells for each of its frames where in the session it was played.
//
// MIDI bytes are hexadecimal, 00 to FF, any number on a line (status bytes
// may be left out: running status). A frame must be a multiple of the block
// size, since a host delivers messages between signal blocks, and lie inside
// the duration. Lines of the same frame are sent in file order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qz::consumer {

struct Signal {
  enum class Kind { silence, constant, sine, frame_index };
  Kind kind = Kind::silence;
  double frequency = 0;  // sine
  double amplitude = 0;  // sine; constant's value
  // The sample at session frame n.
  double at(std::uint64_t n, double sample_rate) const;
};

struct MidiBytes {
  std::uint64_t frame = 0;
  int port = 0;
  std::vector<int> bytes;
};

struct Session {
  double sample_rate = 48000;
  int block = 64;
  std::uint64_t frames = 0;  // duration in frames, whole blocks
  Signal left;
  Signal right;
  std::vector<int> ports;
  std::vector<MidiBytes> midi;  // ordered by frame, file order within a frame
};

// Parses a session; on failure returns false with "line N: reason" in error.
bool parse_session(const std::string& text, Session& session, std::string* error);
bool load_session(const std::string& path, Session& session, std::string* error);

}  // namespace qz::consumer
