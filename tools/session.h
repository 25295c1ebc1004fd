// A session for qzrun, parsed: the signal to play into qzmain~ and the MIDI
// bytes to feed to qzmidi objects. The text format is docs/session-format.md.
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
