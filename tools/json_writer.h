// The one JSON writer of the tools: every object a tool prints as JSON is
// built here, over nlohmann-json, so that every string in it is escaped
// alike.
//
// Strings follow the JSON rules: `"` and `\` are escaped, and so is every
// control character (U+0000 to U+001F: \b \f \n \r \t, the rest as \u00XX).
// Valid UTF-8 passes through unchanged, so a path in any script reads back
// as it was. A byte sequence that is not valid UTF-8 (a stray byte, an
// overlong form, a surrogate, a code point past U+10FFFF, a sequence cut
// short) cannot be carried by a JSON text at all: each maximal such
// subsequence becomes one U+FFFD REPLACEMENT CHARACTER (the library's
// replacing error handler), so that the output stays valid UTF-8. Such
// names happen on POSIX file systems only (the Windows tools take their
// arguments as UTF-8); a path field then carries the bytes as well.
//
// Numbers: integers exactly; floating point rounded to a number of
// decimals and written in the fewest digits that read back as that value,
// and null for what JSON has no number for (NaN, infinities).
#pragma once

#include <concepts>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qz::consumer {

// `text` as a JSON string, quotes included.
std::string json_quote(std::string_view text);

class JsonWriter {
 public:
  JsonWriter() = default;
  // It holds pointers into its own tree.
  JsonWriter(const JsonWriter&) = delete;
  JsonWriter& operator=(const JsonWriter&) = delete;

  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  // The name of the next member of the object being written.
  JsonWriter& key(std::string_view name);

  JsonWriter& string(std::string_view value);
  JsonWriter& boolean(bool value);
  JsonWriter& null();
  JsonWriter& number(std::int64_t value);
  JsonWriter& number(std::uint64_t value);
  JsonWriter& number(double value, int decimals);
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  JsonWriter& number(T value) {
    if constexpr (std::is_signed_v<T>) return number(static_cast<std::int64_t>(value));
    return number(static_cast<std::uint64_t>(value));
  }

  // One member: key(name) then the value.
  JsonWriter& field(std::string_view name, std::string_view value) { return key(name).string(value); }
  JsonWriter& field(std::string_view name, const char* value) { return key(name).string(value); }
  JsonWriter& field(std::string_view name, const std::string& value) { return key(name).string(value); }
  JsonWriter& field(std::string_view name, bool value) { return key(name).boolean(value); }
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  JsonWriter& field(std::string_view name, T value) {
    return key(name).number(value);
  }
  JsonWriter& field(std::string_view name, double value, int decimals) { return key(name).number(value, decimals); }
  // A file's path: the member `name`, and where the path is not valid UTF-8
  // (its string then holds replacement characters, and names no file) the
  // member `<name>_bytes` too, the path's bytes in lower-case hex.
  JsonWriter& path_field(std::string_view name, const std::string& path);

  // The text of the value written; whole once every object and array is
  // ended.
  const std::string& text() const;

 private:
  // Puts `v` where the next value goes; returns where it now is.
  nlohmann::ordered_json* place(nlohmann::ordered_json v);
  JsonWriter& value(nlohmann::ordered_json v) {
    place(std::move(v));
    return *this;
  }
  JsonWriter& begin(nlohmann::ordered_json container) {
    open_.push_back(place(std::move(container)));
    return *this;
  }

  nlohmann::ordered_json root_;
  // The objects and arrays begun and not yet ended, innermost last. Only the
  // innermost grows, so the pointers to those around it stay valid.
  std::vector<nlohmann::ordered_json*> open_;
  std::string key_;
  mutable std::string text_;
};

}  // namespace qz::consumer
