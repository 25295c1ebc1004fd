// A Standard MIDI File reader of our own for tests, strict where the format
// is: every chunk length, a delta time of at most four bytes, a status
// before the first data byte, data bytes below 0x80, the right number of
// data bytes for each channel message, meta and system exclusive lengths,
// and the end-of-track event last in each track. It shares no code with
// the writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qz::consumer::test {

struct SmfMessage {
  std::uint64_t tick = 0;  // absolute, from the start of the track
  std::vector<std::uint8_t> bytes;  // status and data; for meta events FF, type, then the data
};

struct StrictSmf {
  std::string error;  // empty if the file is valid
  unsigned format = 0;
  unsigned division = 0;
  std::vector<std::vector<SmfMessage>> tracks;  // the end-of-track event left out
};

inline StrictSmf read_strict_smf(const std::vector<std::uint8_t>& file) {
  StrictSmf smf;
  std::size_t at = 0;
  const auto fail = [&](const std::string& why) {
    smf.error = why + " at byte " + std::to_string(at);
    return smf;
  };
  const auto be = [&](std::size_t n, std::uint64_t& v) {
    if (file.size() - at < n) return false;
    v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | file[at++];
    return true;
  };
  const auto chunk = [&](const char* id, std::uint64_t& length) {
    if (file.size() - at < 8 || std::string(file.begin() + static_cast<std::ptrdiff_t>(at),
                                            file.begin() + static_cast<std::ptrdiff_t>(at + 4)) != id)
      return false;
    at += 4;
    return be(4, length) && length <= file.size() - at;
  };
  std::uint64_t length = 0, format = 0, tracks = 0, division = 0;
  if (!chunk("MThd", length) || length != 6) return fail("no header chunk of 6 bytes");
  be(2, format);
  be(2, tracks);
  be(2, division);
  if (format > 2 || (format == 0 && tracks != 1)) return fail("bad format");
  if ((division & 0x8000) != 0 || division == 0) return fail("not a ticks-per-quarter division");
  smf.format = static_cast<unsigned>(format);
  smf.division = static_cast<unsigned>(division);
  for (std::uint64_t t = 0; t < tracks; ++t) {
    if (!chunk("MTrk", length)) return fail("no track chunk " + std::to_string(t));
    const std::size_t end = at + static_cast<std::size_t>(length);
    const auto varlen = [&](std::uint64_t& v) {
      v = 0;
      for (int n = 0; n < 4; ++n) {
        if (at >= end) return false;
        const std::uint8_t b = file[at++];
        v = (v << 7) | (b & 0x7Fu);
        if ((b & 0x80) == 0) return true;
      }
      return false;  // a fifth byte: not a variable-length quantity of the format
    };
    std::vector<SmfMessage> track;
    std::uint64_t tick = 0;
    std::uint8_t running = 0;
    bool ended = false;
    while (at < end) {
      if (ended) return fail("events after the end of track");
      std::uint64_t delta = 0;
      if (!varlen(delta)) return fail("bad delta time");
      tick += delta;
      if (at >= end) return fail("delta time without an event");
      SmfMessage m{tick, {}};
      std::uint8_t status = file[at];
      if (status < 0x80) {
        if (running == 0) return fail("data byte without a status");
        status = running;
      } else {
        ++at;
      }
      m.bytes.push_back(status);
      if (status == 0xFF || status == 0xF0 || status == 0xF7) {
        running = 0;
        if (status == 0xFF) {
          if (at >= end) return fail("meta event without a type");
          m.bytes.push_back(file[at++]);
        }
        std::uint64_t n = 0;
        if (!varlen(n) || n > end - at) return fail("bad meta or system exclusive length");
        m.bytes.insert(m.bytes.end(), file.begin() + static_cast<std::ptrdiff_t>(at),
                       file.begin() + static_cast<std::ptrdiff_t>(at + n));
        at += static_cast<std::size_t>(n);
        if (status == 0xFF && m.bytes[1] == 0x2F) {
          if (n != 0) return fail("end of track with data");
          ended = true;
          continue;
        }
      } else if (status >= 0xF0) {
        return fail("system message in a track");
      } else {
        running = status;
        const unsigned kind = status & 0xF0u;
        const int data = (kind == 0xC0 || kind == 0xD0) ? 1 : 2;
        for (int i = 0; i < data; ++i) {
          if (at >= end || file[at] >= 0x80) return fail("missing data byte");
          m.bytes.push_back(file[at++]);
        }
      }
      track.push_back(std::move(m));
    }
    if (!ended) return fail("track without an end-of-track event");
    smf.tracks.push_back(std::move(track));
  }
  if (at != file.size()) return fail("bytes after the last track");
  return smf;
}

}  // namespace qz::consumer::test
