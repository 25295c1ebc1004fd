/*
 * Turns session text into a Session and computes the sample of a signal at a given frame.
 * load_session reads a whole file and hands its text to parse_session, which takes one statement
 * per line, splits it into words and checks them with the small helpers. Statements may come in an
 * order of the writer's choosing, so whatever depends on several of them (the length in frames,
 * the limit for frame_index, the MIDI messages) is settled after the last line. Parsing stops at
 * the first error.
 */
#include "tools/session.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <numbers>
#include <sstream>

namespace qz::consumer {
namespace {

constexpr int kMaxBlock = 4096;
constexpr double kMaxSeconds = 3600;
// A float holds whole numbers exactly up to 2^24, so a frame_index signal longer than this could
// no longer name its frames one by one.
constexpr std::uint64_t kExactFloatFrames = 1ull << 24;

// The whole word must be the number: "48k" stops after two characters and is turned away. stod
// also takes "inf" and "nan", hence the finite check.
bool number(const std::string& word, double& out) {
  std::size_t used = 0;
  try {
    out = std::stod(word, &used);
  } catch (...) {
    return false;
  }
  return used == word.size() && std::isfinite(out);
}

bool integer(const std::string& word, std::uint64_t& out) {
  // Digits only, because stoull would accept "-1" and wrap it to a huge value. The cap of 15
  // digits keeps stoull from throwing for a value out of range.
  if (word.empty() || word.find_first_not_of("0123456789") != std::string::npos || word.size() > 15) return false;
  out = std::stoull(word);
  return true;
}

// w[0] is the left or right keyword and w[1] the kind; the exact word count is part of each match,
// so "silence 1" falls through to the last message. On failure the reason is left in why and the
// caller adds the line number.
bool parse_signal(const std::vector<std::string>& w, Signal& signal, std::string& why) {
  if (w.size() < 2) return why = "missing signal", false;
  const std::string& kind = w[1];
  if (kind == "silence" && w.size() == 2) {
    signal = {Signal::Kind::silence, 0, 0};
  } else if (kind == "frame_index" && w.size() == 2) {
    signal = {Signal::Kind::frame_index, 0, 0};
  } else if (kind == "constant" && w.size() == 3) {
    signal.kind = Signal::Kind::constant;
    if (!number(w[2], signal.amplitude)) return why = "constant wants a number", false;
  } else if (kind == "sine" && w.size() == 4) {
    signal.kind = Signal::Kind::sine;
    if (!number(w[2], signal.frequency) || signal.frequency < 0) return why = "sine wants a frequency >= 0 in Hz", false;
    if (!number(w[3], signal.amplitude)) return why = "sine wants an amplitude", false;
  } else {
    return why = "signal is one of: silence, frame_index, constant <value>, sine <Hz> <amplitude>", false;
  }
  return true;
}

}  // namespace

// The sine phase is worked out from n on each call rather than accumulated, so frames can be asked
// for in whatever order and no rounding error builds up. sample_rate must not be 0.
double Signal::at(std::uint64_t n, double sample_rate) const {
  switch (kind) {
    case Kind::silence: return 0.0;
    case Kind::constant: return amplitude;
    case Kind::frame_index: return static_cast<double>(n);
    case Kind::sine:
      return amplitude * std::sin(2.0 * std::numbers::pi * frequency * static_cast<double>(n) / sample_rate);
  }
  return 0.0;
}

bool parse_session(const std::string& text, Session& session, std::string* error) {
  // Starts from the defaults, so nothing of an earlier parse stays. After a failure the session is
  // left partly filled.
  session = Session{};
  // Marks a missing duration: accepted values are above 0.
  double seconds = -1;
  std::istringstream lines(text);
  std::string line;
  int number_of_line = 0;
  std::string why;
  // Reads why by reference, so the reason has to be assigned first; the comma in the return
  // statements below guarantees that order.
  auto fail = [&](int at) {
    if (error) *error = "line " + std::to_string(at) + ": " + why;
    return false;
  };
  // A midi line may stand before the block, duration or port line it is checked against, so it
  // waits here with its line number for the error text.
  struct Pending {
    int line;
    MidiBytes bytes;
  };
  std::vector<Pending> pending;
  while (std::getline(lines, line)) {
    ++number_of_line;
    // Without a '#', find gives npos and substr keeps the whole line.
    line = line.substr(0, line.find('#'));
    std::istringstream words_of(line);
    std::vector<std::string> w;
    for (std::string word; words_of >> word;) w.push_back(word);
    if (w.empty()) continue;
    const std::string& key = w[0];
    std::uint64_t value = 0;
    if (key == "sample_rate") {
      if (w.size() != 2 || !number(w[1], session.sample_rate) || session.sample_rate < 1000 ||
          session.sample_rate > 768000)
        return why = "sample_rate wants Hz from 1000 to 768000", fail(number_of_line);
    } else if (key == "block") {
      if (w.size() != 2 || !integer(w[1], value) || value < 1 || value > kMaxBlock)
        return why = "block wants frames from 1 to " + std::to_string(kMaxBlock), fail(number_of_line);
      session.block = static_cast<int>(value);
    } else if (key == "duration") {
      if (w.size() != 2 || !number(w[1], seconds) || seconds <= 0 || seconds > kMaxSeconds)
        return why = "duration wants seconds above 0, at most 3600", fail(number_of_line);
    } else if (key == "left" || key == "right") {
      if (!parse_signal(w, key == "left" ? session.left : session.right, why)) return fail(number_of_line);
    } else if (key == "port") {
      if (w.size() != 2 || !integer(w[1], value) || value < 1 || value > 8)
        return why = "port wants 1 to 8", fail(number_of_line);
      // A repeated port line adds a repeated entry; the check of the midi lines asks just whether
      // the number occurs.
      session.ports.push_back(static_cast<int>(value));
    } else if (key == "midi") {
      Pending p{number_of_line, {}};
      if (w.size() < 4 || !integer(w[1], p.bytes.frame) || !integer(w[2], value) || value < 1 || value > 8)
        return why = "midi wants: <frame> <port 1-8> <hex byte>...", fail(number_of_line);
      p.bytes.port = static_cast<int>(value);
      for (std::size_t i = 3; i < w.size(); ++i) {
        std::size_t used = 0;
        // Stays -1 when stoi throws, which the range check below then rejects.
        int byte = -1;
        try {
          byte = std::stoi(w[i], &used, 16);
        } catch (...) {
        }
        // The limit of two characters also turns away "0x90", a spelling stoi accepts in base 16.
        if (used != w[i].size() || byte < 0 || byte > 0xFF || w[i].size() > 2)
          return why = "\"" + w[i] + "\" is not a hexadecimal byte 00 to FF", fail(number_of_line);
        p.bytes.bytes.push_back(byte);
      }
      pending.push_back(std::move(p));
    } else {
      return why = "unknown statement \"" + key + "\"", fail(number_of_line);
    }
  }
  // No single line is at fault here, so the error carries the number of the last line read.
  if (seconds < 0) return why = "no duration given", fail(number_of_line);
  const auto block = static_cast<std::uint64_t>(session.block);
  const auto wanted = static_cast<std::uint64_t>(std::ceil(seconds * session.sample_rate));
  // Rounds up to whole blocks: 0.01 s at 48000 Hz wants 480 frames, and with a block of 64 that
  // becomes (480 + 63) / 64 * 64 = 512.
  session.frames = (wanted + block - 1) / block * block;
  // Tested after the rounding, which can itself lift the length over the limit.
  if ((session.left.kind == Signal::Kind::frame_index || session.right.kind == Signal::Kind::frame_index) &&
      session.frames > kExactFloatFrames)
    return why = "frame_index is exact only below 2^24 frames: shorten the duration", fail(number_of_line);
  for (const Pending& p : pending) {
    if (p.bytes.frame % block != 0)
      return why = "frame " + std::to_string(p.bytes.frame) + " is not a multiple of the block size " +
                   std::to_string(block) + " (messages arrive between blocks)",
             fail(p.line);
    // With 512 frames in blocks of 64, the last frame a message can have is 448, the start of the
    // last block.
    if (p.bytes.frame >= session.frames)
      return why = "frame " + std::to_string(p.bytes.frame) + " lies after the end of the session (" +
                   std::to_string(session.frames) + " frames)",
             fail(p.line);
    if (std::find(session.ports.begin(), session.ports.end(), p.bytes.port) == session.ports.end())
      return why = "port " + std::to_string(p.bytes.port) + " has no \"port\" line", fail(p.line);
    session.midi.push_back(p.bytes);
  }
  // Stable, so that messages of the same frame keep their order in the file.
  std::stable_sort(session.midi.begin(), session.midi.end(),
                   [](const MidiBytes& a, const MidiBytes& b) { return a.frame < b.frame; });
  return true;
}

bool load_session(const std::string& path, Session& session, std::string* error) {
  std::ifstream in(path);
  if (!in) {
    if (error) *error = path + ": cannot be read";
    return false;
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (!parse_session(text.str(), session, error)) {
    if (error) *error = path + ": " + *error;
    return false;
  }
  return true;
}

}  // namespace qz::consumer
