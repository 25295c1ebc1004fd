/*
 * Builds JSON text by appending to one string, with commas and escapes put in on the way. Values
 * pass through raw(), which asks before_value() whether a comma is due; first_ holds one flag per
 * open object or array, and after_key_ ties a value to the name before it. Callers must pair each
 * begin with its end and follow each key() with one value, as nothing here checks the nesting.
 */
#include "tools/json_writer.h"

#include <cmath>
#include <cstdio>

namespace qz::consumer {
namespace {

// The length of the well-formed UTF-8 sequence at s[i] (Unicode's table of
// well-formed byte sequences), or 0 when there is none; *bad then says how
// many bytes form the maximal ill-formed subpart to replace (at least 1).
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t* bad) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  std::size_t length = 0;
  unsigned char low = 0x80;  // the allowed range of the second byte
  unsigned char high = 0xBF;
  // 80 to BF can only continue a sequence, C0 and C1 could only start overlong forms, and F5
  // upward would pass U+10FFFF: these all fall to the last branch as one bad byte.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    if (b0 == 0xE0) low = 0xA0;   // no overlong forms
    if (b0 == 0xED) high = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    if (b0 == 0xF0) low = 0x90;   // no overlong forms
    if (b0 == 0xF4) high = 0x8F;  // nothing past U+10FFFF
  } else {
    *bad = 1;
    return 0;
  }
  std::size_t k = 1;
  // Stops at the first byte that does not fit, or at the end of the text. For E2 82 41 k stops at
  // 2, so two bytes become one replacement and 41 is read afresh; E0 80 stops at 1, because after
  // E0 the second byte must be at least A0.
  for (; k < length && i + k < s.size(); ++k) {
    const unsigned char b = byte(i + k);
    const bool ok = k == 1 ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xBF);
    if (!ok) break;
  }
  if (k == length) return length;
  *bad = k;
  return 0;
}

}  // namespace

std::string json_quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof(escape), "\\u%04x", c);
            out += escape;
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    std::size_t bad = 0;
    const std::size_t length = utf8_sequence(s, i, &bad);
    if (length != 0) {
      out.append(s.substr(i, length));
      i += length;
    } else {
      out += "\\ufffd";
      // bad is at least 1 here, so the loop moves on whatever the input.
      i += bad;
    }
  }
  out.push_back('"');
  return out;
}

// A value right after its key takes no comma, since key() has already dealt with it for the whole
// member; nor does a value outside any object or array. Elsewhere the first entry only clears its
// level's flag, and later ones get the comma.
void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (first_.empty()) return;
  if (!first_.back()) out_.push_back(',');
  first_.back() = false;
}

JsonWriter& JsonWriter::raw(std::string_view token) {
  before_value();
  out_.append(token);
  return *this;
}

JsonWriter& JsonWriter::begin_object() {
  // The bracket is written before the new level is pushed, so that any comma is decided by the
  // enclosing level. The other way round, the bracket would use up the new level's flag and the
  // first member would start with a comma.
  raw("{");
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::end_object() {
  // Needs an open level, as pop_back() on an empty vector is undefined. The enclosing level's flag
  // was already cleared when this object began.
  first_.pop_back();
  out_.push_back('}');
  return *this;
}

JsonWriter& JsonWriter::begin_array() {
  raw("[");
  first_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::end_array() {
  first_.pop_back();
  out_.push_back(']');
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  before_value();
  out_ += json_quote(name);
  out_.push_back(':');
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view value) { return raw(json_quote(value)); }
JsonWriter& JsonWriter::boolean(bool value) { return raw(value ? "true" : "false"); }
JsonWriter& JsonWriter::null() { return raw("null"); }
JsonWriter& JsonWriter::number(std::int64_t value) { return raw(std::to_string(value)); }
JsonWriter& JsonWriter::number(std::uint64_t value) { return raw(std::to_string(value)); }

JsonWriter& JsonWriter::number(double value, int decimals) {
  if (!std::isfinite(value)) return null();
  char text[400];  // room for the largest double in fixed notation
  // The largest double has 309 digits before the point, so with sign, point and terminator up to
  // 88 decimals fit.
  std::snprintf(text, sizeof(text), "%.*f", decimals, value);
  return raw(text);
}

}  // namespace qz::consumer
