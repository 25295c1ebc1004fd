/*
 * Builds a JSON tree in memory and turns it into text on request. Each value goes through place(),
 * which puts it at the root, under the pending key of the innermost open object, or at the end of
 * the innermost open array. Begin calls push the placed container on a stack and end calls pop it,
 * so they must pair up, and key() must come before each value in an object.
 */
#include "tools/json_writer.h"

#include <cmath>
#include <utility>

namespace qz::consumer {
namespace {

using Json = nlohmann::ordered_json;

// Indent -1 keeps the text on one line, and false leaves non-ASCII characters unescaped.
std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

bool valid_utf8(const std::string& text) {
  try {
    (void)Json(text).dump();  // the strict handler throws at the first ill-formed byte
    return true;
  } catch (const Json::type_error&) {
    return false;
  }
}

// Below this a double holds every integer exactly, so that rounding to
// decimals keeps the digits it means to keep.
constexpr double kExactIntegers = 9007199254740992.0;  // 2^53

}  // namespace

std::string json_quote(std::string_view text) { return dump(Json(std::string(text))); }

// With nothing open, a second value replaces the root. In an object, a key used twice keeps its
// first position and takes the later value.
Json* JsonWriter::place(Json v) {
  if (open_.empty()) {
    root_ = std::move(v);
    return &root_;
  }
  Json& container = *open_.back();
  if (container.is_object()) return &(container[key_] = std::move(v));
  container.push_back(std::move(v));
  return &container.back();
}

JsonWriter& JsonWriter::begin_object() { return begin(Json::object()); }
JsonWriter& JsonWriter::begin_array() { return begin(Json::array()); }

JsonWriter& JsonWriter::end_object() {
  open_.pop_back();
  return *this;
}

// The stack does not record which kind was opened, so one pop serves both.
JsonWriter& JsonWriter::end_array() { return end_object(); }

JsonWriter& JsonWriter::key(std::string_view name) {
  key_ = name;
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view v) { return value(Json(std::string(v))); }
JsonWriter& JsonWriter::boolean(bool v) { return value(Json(v)); }
JsonWriter& JsonWriter::null() { return value(Json(nullptr)); }
JsonWriter& JsonWriter::number(std::int64_t v) { return value(Json(v)); }
JsonWriter& JsonWriter::number(std::uint64_t v) { return value(Json(v)); }

JsonWriter& JsonWriter::number(double v, int decimals) {
  if (!std::isfinite(v)) return null();
  const double scale = std::pow(10.0, decimals);
  // 1.23456 with 3 decimals becomes 1234.56, then 1235, then 1.235. A product too large, or
  // overflowed to infinity, leaves v unrounded.
  if (std::fabs(v * scale) < kExactIntegers) v = std::round(v * scale) / scale;
  return value(Json(v));
}

JsonWriter& JsonWriter::path_field(std::string_view name, const std::string& path) {
  field(name, path);
  if (valid_utf8(path)) return *this;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * path.size());
  for (const char c : path) {
    // Where char is signed, a byte such as 0xE9 would be negative and index outside kHex; as
    // unsigned it gives "e9".
    const auto byte = static_cast<unsigned char>(c);
    hex.push_back(kHex[byte >> 4]);
    hex.push_back(kHex[byte & 0xF]);
  }
  return field(std::string(name) + "_bytes", hex);
}

const std::string& JsonWriter::text() const {
  // Rebuilt at each call, so a reference returned earlier shows the new text.
  text_ = dump(root_);
  return text_;
}

}  // namespace qz::consumer
