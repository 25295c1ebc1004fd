#include "tools/smf_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <numeric>

#include "tools/utf8_path.h"

namespace qz::consumer {
namespace {

constexpr std::uint32_t kMaxDivision = 0x7FFF;    // the top bit would mean SMPTE time
constexpr std::uint32_t kMaxTempo = 0xFFFFFF;     // 24-bit tempo meta event
constexpr std::uint32_t kQuarterAt120Bpm = 500'000;
constexpr std::uint64_t kMicrosPerSecond = 1'000'000;
constexpr std::uint16_t kFallbackDivision = 960;

void put16(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put16(out, v >> 16);
  put16(out, v & 0xFFFF);
}
// A variable-length quantity of the format: at most four bytes, so at most
// kMaxVarlen; longer gaps go through put_delta.
constexpr std::uint64_t kMaxVarlen = 0x0FFFFFFF;

void put_varlen(std::vector<std::uint8_t>& out, std::uint64_t v) {
  std::uint8_t bytes[4];
  int n = 0;
  bytes[n++] = static_cast<std::uint8_t>(v & 0x7F);
  while ((v >>= 7) != 0) bytes[n++] = static_cast<std::uint8_t>(0x80 | (v & 0x7F));
  while (n > 0) out.push_back(bytes[--n]);
}

// The delta time before an event. A gap longer than one delta can carry is
// bridged by empty text meta events, each kMaxVarlen ticks after the one
// before, so that the event after it keeps its exact tick: readers pass
// them over as they carry nothing.
void put_delta(std::vector<std::uint8_t>& out, std::uint64_t delta) {
  for (; delta > kMaxVarlen; delta -= kMaxVarlen) {
    put_varlen(out, kMaxVarlen);
    out.insert(out.end(), {0xFF, 0x01, 0x00});
  }
  put_varlen(out, delta);
}

void put_track(std::vector<std::uint8_t>& out, const std::vector<std::uint8_t>& body) {
  out.insert(out.end(), {'M', 'T', 'r', 'k'});
  put32(out, static_cast<std::uint32_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
}

void end_of_track(std::vector<std::uint8_t>& body) { body.insert(body.end(), {0x00, 0xFF, 0x2F, 0x00}); }

bool one_data_byte(std::uint8_t status) {
  const unsigned kind = status & 0xF0u;
  return kind == 0xC0 || kind == 0xD0;
}

// Exact products of a frame number, a division and 10^6 need more than 64 bits.
__extension__ typedef unsigned __int128 Wide;

}  // namespace

SmfTiming smf_timing(std::int64_t sample_rate) {
  if (sample_rate <= 0) return {kFallbackDivision, kQuarterAt120Bpm, false};
  const auto rate = static_cast<std::uint64_t>(sample_rate);
  if (rate % 2 == 0 && rate / 2 <= kMaxDivision) {
    return {static_cast<std::uint16_t>(rate / 2), kQuarterAt120Bpm, true};
  }
  // division / tempo_us must equal rate / 10^6: the reduced pair, scaled up
  // as far as both fields allow towards a tempo near 120 bpm.
  const std::uint64_t g = std::gcd(rate, kMicrosPerSecond);
  const std::uint64_t division = rate / g;
  const std::uint64_t tempo = kMicrosPerSecond / g;
  if (division <= kMaxDivision && tempo <= kMaxTempo) {
    const std::uint64_t k = std::max<std::uint64_t>(
        1, std::min({kMaxDivision / division, kMaxTempo / tempo, std::max<std::uint64_t>(1, kQuarterAt120Bpm / tempo)}));
    return {static_cast<std::uint16_t>(division * k), static_cast<std::uint32_t>(tempo * k), true};
  }
  return {kFallbackDivision, kQuarterAt120Bpm, false};
}

std::vector<std::uint8_t> encode_smf(const std::vector<SmfEvent>& events, std::int64_t sample_rate) {
  const SmfTiming timing = smf_timing(sample_rate);
  const auto ticks_of = [&](std::uint64_t frame) -> std::uint64_t {
    if (timing.exact) return frame;
    // ticks = frame * division * 10^6 / (tempo * rate), rounded.
    const Wide num = static_cast<Wide>(frame) * timing.division * kMicrosPerSecond;
    const Wide den = static_cast<Wide>(timing.tempo_us) * static_cast<std::uint64_t>(sample_rate);
    return static_cast<std::uint64_t>((num + den / 2) / den);
  };

  std::map<std::uint8_t, std::vector<SmfEvent>> by_port;
  for (const SmfEvent& e : events) by_port[e.port].push_back(e);

  std::vector<std::uint8_t> out = {'M', 'T', 'h', 'd'};
  put32(out, 6);
  put16(out, 1);  // format 1
  put16(out, static_cast<std::uint32_t>(1 + by_port.size()));
  put16(out, timing.division);

  std::vector<std::uint8_t> tempo_track = {0x00, 0xFF, 0x51, 0x03};
  tempo_track.push_back(static_cast<std::uint8_t>(timing.tempo_us >> 16));
  tempo_track.push_back(static_cast<std::uint8_t>(timing.tempo_us >> 8));
  tempo_track.push_back(static_cast<std::uint8_t>(timing.tempo_us));
  end_of_track(tempo_track);
  put_track(out, tempo_track);

  for (auto& [port, port_events] : by_port) {
    std::stable_sort(port_events.begin(), port_events.end(),
                     [](const SmfEvent& a, const SmfEvent& b) { return a.frame < b.frame; });
    std::vector<std::uint8_t> body;
    const std::string name = "port " + std::to_string(port);
    body.insert(body.end(), {0x00, 0xFF, 0x03});
    put_varlen(body, name.size());
    body.insert(body.end(), name.begin(), name.end());
    std::uint64_t last = 0;
    for (const SmfEvent& e : port_events) {
      const std::uint64_t tick = ticks_of(e.frame);
      put_delta(body, tick - last);
      last = tick;
      body.push_back(e.status);
      body.push_back(e.data1 & 0x7F);
      if (!one_data_byte(e.status)) body.push_back(e.data2 & 0x7F);
    }
    end_of_track(body);
    put_track(out, body);
  }
  return out;
}

namespace {

// Writes the whole file to `file`, made as `made`, and closes it; removes
// it on failure.
bool fill(std::FILE* file, const std::string& made, const std::string& path, const std::vector<SmfEvent>& events,
          std::int64_t sample_rate, std::string* error) {
  const std::vector<std::uint8_t> bytes = encode_smf(events, sample_rate);
  errno = 0;
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  const int saved = errno != 0 ? errno : EIO;
  const bool closed = std::fclose(file) == 0;
  if (written && closed) return true;
  if (error) *error = path + ": " + std::strerror(written ? errno : saved);
  remove_made_file(made);
  return false;
}

}  // namespace

bool create_smf(const std::string& path, const std::vector<SmfEvent>& events, std::int64_t sample_rate,
                FileCreation creation, std::string* error, bool* name_taken) {
  std::FILE* file = create_file(path, creation, error, name_taken);
  return file != nullptr && fill(file, path, path, events, sample_rate, error);
}

bool write_smf(const std::string& path, const std::vector<SmfEvent>& events, std::int64_t sample_rate,
               std::string* error) {
  // Written beside under a name of its own and renamed over, so that a
  // failing write (a full disk) leaves the file that was there rather than
  // half a file, and the rename replaces the name: a link there is
  // replaced, not written through.
  std::string partial;
  std::FILE* file = create_beside(path, &partial, error);
  if (file == nullptr || !fill(file, partial, path, events, sample_rate, error)) return false;
  std::error_code renamed;
  std::filesystem::rename(utf8_path(partial), utf8_path(path), renamed);
  if (renamed) {
    if (error) *error = path + ": " + renamed.message();
    remove_made_file(partial);
    return false;
  }
  return true;
}

}  // namespace qz::consumer
