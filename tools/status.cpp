/*
 * Reports on the two shared regions in two steps. read_status copies each mapped header once,
 * together with the region's name and any reason it was refused, and format_text and format_json
 * then work from that copy alone, so both renderings of one status agree. Ages and deadlines are
 * measured against the single now_ms stored with the copy. A region that was not mapped keeps a
 * default snapshot, so the formatters test its exists flag before they print any header value.
 */
#include "tools/status.h"

#include <cinttypes>
#include <cstdio>

#include "tools/json_writer.h"

namespace qz::consumer {
namespace {

std::string hex(std::uint64_t value) {
  // The prefix, 16 zero-padded digits and the terminator take 19 of the 24 bytes.
  char text[24];
  std::snprintf(text, sizeof(text), "0x%016" PRIX64, value);
  return text;
}

// The magic spelt from its most significant byte, as the layouts name it.
std::string magic_text(std::uint64_t magic) {
  std::string text;
  // Walks from the top byte down, so the text is eight characters whatever the value:
  // 0x4142000000000000 gives "AB" and six dots.
  for (int shift = 56; shift >= 0; shift -= 8) {
    const auto c = static_cast<char>((magic >> shift) & 0xFF);
    text.push_back(c >= 0x20 && c < 0x7F ? c : '.');
  }
  return text;
}

// The unsigned difference wraps and is then read as signed, so a `then` slightly after `now` gives
// a small negative age: now 1000 and then 1005 give -5, not a huge number.
std::int64_t since(std::uint64_t now, std::uint64_t then) { return audio::as_signed(now - then); }

std::string deadline_text(std::uint64_t deadline, std::uint64_t now) {
  if (deadline == 0) return "0 (capture closed)";
  const std::int64_t ahead = audio::as_signed(deadline - now);
  char text[96];
  // These cases use the same limits as capture_window_open and must change together with it. Both
  // ends count as open: a deadline equal to now reads "0 ms ahead (capture open)", while deadline
  // 900 at now 1000 reads "100 ms past".
  if (ahead < 0) {
    std::snprintf(text, sizeof(text), "%" PRId64 " ms past (capture closed)", -ahead);
  } else if (ahead > audio::kCaptureAheadMs) {
    std::snprintf(text, sizeof(text), "%" PRId64 " ms ahead, beyond %" PRId64 " ms (capture closed)", ahead,
                  audio::kCaptureAheadMs);
  } else {
    std::snprintf(text, sizeof(text), "%" PRId64 " ms ahead (capture open)", ahead);
  }
  return text;
}

void line(std::string& out, const char* label, const std::string& value) {
  char head[32];
  // Only the label passes through the fixed buffer; the value is appended directly and may be of
  // any length, as a long port list needs.
  std::snprintf(head, sizeof(head), "  %-17s ", label);
  out += head;
  out += value;
  out += '\n';
}

// "<kind> region <name> (<name on this system>):", or that it is absent.
bool heading(std::string& out, const char* kind, const char* name, const std::string& system_name, bool exists,
             const std::string& refused, const char* who_opens) {
  out += std::string(kind) + " region " + name;
  if (system_name != name) out += " (" + system_name + ")";
  out += ":\n";
  // Tested before absence, so that a refused object is not reported as one that nobody has opened
  // yet.
  if (!refused.empty()) {
    out += "  exists but is refused: " + refused + "\n";
  } else if (!exists) {
    out += std::string("  does not exist yet: no ") + who_opens + " has opened it\n";
  }
  // Handed back so that callers can use the heading as the condition for printing the header's
  // lines.
  return exists;
}

std::string magic_line(std::uint64_t magic, std::uint64_t expected, const char* when_zero) {
  // Zero gets the caller's own wording, since each region has a different reason for it; otherwise
  // it would show as eight dots marked unexpected.
  if (magic == 0) return when_zero;
  return magic_text(magic) + (magic == expected ? "" : " (unexpected)");
}

constexpr char kInconsistent[] = "header kept changing while read; values may be of different moments";

std::string number(std::int64_t v) { return std::to_string(v); }
std::string number(std::uint64_t v) { return std::to_string(v); }

}  // namespace

bool capture_window_open(std::uint64_t deadline, std::uint64_t now_ms) {
  // Zero means closed and has to be caught before the subtraction: at now_ms 0 the difference
  // would be 0, which counts as open.
  if (deadline == 0) return false;
  const std::int64_t ahead = audio::as_signed(deadline - now_ms);
  return ahead >= 0 && ahead <= audio::kCaptureAheadMs;
}

std::string audio_state(const AudioHeaderSnapshot& a, std::uint64_t now_ms) {
  // The order decides the answer: without an owner the heartbeat is not consulted, and a stale
  // owner is reported as stale even if its deadline still lies ahead. An age of exactly kStaleMs
  // is already stale.
  if (a.owner_token == 0) return "no owner";
  if (since(now_ms, a.heartbeat) >= audio::kStaleMs) return "owner stale";
  return capture_window_open(a.capture_deadline, now_ms) ? "owned, capture open" : "owned, capture closed";
}

RegionsStatus read_status(const Regions& regions, std::uint64_t now_ms) {
  RegionsStatus s;
  s.now_ms = now_ms;
  s.audio_name = platform::section_posix_name(audio::kSectionName);
  s.midi_name = platform::section_posix_name(midi::kSectionName);
  s.audio_refused =
      platform::section_refusal_reason(regions.audio_section().refusal(), audio::kSectionName, audio::kSectionSize);
  s.midi_refused =
      platform::section_refusal_reason(regions.midi_section().refusal(), midi::kSectionName, midi::kSectionSize);
  // A null pointer leaves the exists flag false and the snapshot at its defaults; the name and the
  // refusal reason above are filled in either way.
  if (const auto* a = regions.audio()) {
    s.audio_exists = true;
    s.audio = snapshot(a->header);
  }
  if (const auto* m = regions.midi()) {
    s.midi_exists = true;
    s.midi = snapshot(m->header);
  }
  return s;
}

std::string format_text(const RegionsStatus& s) {
  std::string out;
  if (heading(out, "audio", audio::kSectionName, s.audio_name, s.audio_exists, s.audio_refused,
              "audio tap, MIDI tap or consumer")) {
    const auto& a = s.audio;
    line(out, "state", audio_state(a, s.now_ms));
    line(out, "magic", magic_line(a.magic, audio::kMagic, "0 (never claimed)"));
    line(out, "owner token", a.owner_token == 0 ? "0 (none)" : hex(a.owner_token));
    // Zero is singled out because its computed age would be now_ms itself, which looks like a real
    // but very old heartbeat.
    line(out, "heartbeat", a.heartbeat == 0 ? "0 (none)" : number(since(s.now_ms, a.heartbeat)) + " ms ago");
    line(out, "sample rate", number(a.sample_rate) + " Hz");
    line(out, "write index", number(a.write_index));
    line(out, "frame total", number(a.frame_total));
    line(out, "capture deadline", deadline_text(a.capture_deadline, s.now_ms));
    if (!a.consistent) line(out, "note", kInconsistent);
  }
  if (heading(out, "MIDI", midi::kSectionName, s.midi_name, s.midi_exists, s.midi_refused, "MIDI tap or consumer")) {
    const auto& m = s.midi;
    line(out, "magic", magic_line(m.magic, midi::kMagic, "0 (no MIDI tap yet)"));
    line(out, "next sequence", number(m.next_sequence));
    std::string accepted = m.accepted_owner == 0 ? "0 (none)" : hex(m.accepted_owner);
    // Compared only when the audio header was read, as a default token would wrongly give "not the
    // audio owner". The two headers are copied one after the other, so a change of owner in
    // between can also show as a mismatch.
    if (s.audio_exists && m.accepted_owner != 0) {
      accepted += m.accepted_owner == s.audio.owner_token ? " (the audio owner)" : " (not the audio owner)";
    }
    line(out, "accepted owner", accepted);
    std::string ports;
    for (int p = midi::kFirstPort; p <= midi::kLastPort; ++p) {
      // Port numbers start at kFirstPort but the array starts at 0, hence the shift; ports with a
      // zero count are left out of the text.
      const std::int64_t count = m.port_count[static_cast<std::size_t>(p - midi::kFirstPort)];
      if (count == 0) continue;
      if (!ports.empty()) ports += ", ";
      ports += "port " + std::to_string(p) + ": " + number(count);
    }
    // Registered, not live: a process killed with its objects never lowers
    // their counts.
    line(out, "registered objects", ports.empty() ? "none" : ports);
    if (!m.consistent) line(out, "note", kInconsistent);
  }
  return out;
}

std::string format_json(const RegionsStatus& s) {
  JsonWriter json;
  json.begin_object().field("now_ms", s.now_ms);
  json.key("audio").begin_object().field("name", s.audio_name).field("exists", s.audio_exists);
  if (!s.audio_refused.empty()) json.field("refused", s.audio_refused);
  if (s.audio_exists) {
    const auto& a = s.audio;
    json.field("state", audio_state(a, s.now_ms))
        .field("magic", hex(a.magic))
        .field("magic_ok", a.magic == audio::kMagic)
        .field("owner_token", hex(a.owner_token))
        .field("heartbeat", a.heartbeat)
        .key("heartbeat_age_ms");
    // The key is already written, so a value must follow: null for no heartbeat, which a reader
    // cannot mistake for an age.
    if (a.heartbeat == 0) {
      json.null();
    } else {
      json.number(since(s.now_ms, a.heartbeat));
    }
    json.field("sample_rate", a.sample_rate)
        .field("write_index", a.write_index)
        .field("frame_total", a.frame_total)
        .field("capture_deadline", a.capture_deadline)
        .key("deadline_in_ms");
    if (a.capture_deadline == 0) {
      json.null();
    } else {
      // Signed, so a passed deadline comes out negative: 900 at now_ms 1000 gives -100.
      json.number(audio::as_signed(a.capture_deadline - s.now_ms));
    }
    // capture_open looks at the deadline alone, so it can be true while state says "no owner" or
    // "owner stale".
    json.field("capture_open", capture_window_open(a.capture_deadline, s.now_ms)).field("consistent", a.consistent);
  }
  json.end_object();
  json.key("midi").begin_object().field("name", s.midi_name).field("exists", s.midi_exists);
  if (!s.midi_refused.empty()) json.field("refused", s.midi_refused);
  if (s.midi_exists) {
    const auto& m = s.midi;
    json.field("magic", hex(m.magic))
        .field("magic_ok", m.magic == midi::kMagic)
        .field("next_sequence", m.next_sequence)
        .field("accepted_owner", hex(m.accepted_owner))
        .key("port_counts")
        .begin_array();
    // Unlike the text form, zero counts are written too, because a port is known only by its
    // place: the first entry is kFirstPort.
    for (const std::int64_t count : m.port_count) json.number(count);
    json.end_array().field("consistent", m.consistent);
  }
  json.end_object().end_object();
  return json.text();
}

}  // namespace qz::consumer
