// A reference model of the MIDI tap's byte rules, for checking the plug-in
// against: written from the rules of the integer routine, in a different
// shape from the tap's own parser (a classification of each value first,
// then one transition per class), so that a shared mistake is unlikely.
#pragma once

#include <cstdint>
#include <optional>

namespace qz::stress {

struct ReferenceMessage {
  std::uint32_t status;
  std::uint32_t data1;
  std::uint32_t data2;
};

class ReferenceParser {
 public:
  // What one inlet value does: nothing, a change of state, or a complete
  // message.
  std::optional<ReferenceMessage> feed(std::int64_t value) {
    const auto v = static_cast<std::uint64_t>(value);
    switch (classify(v)) {
      case Class::ignored:
        return std::nullopt;
      case Class::channel_status:
        status_ = static_cast<std::uint32_t>(v);
        waiting_ = false;
        return std::nullopt;
      case Class::system_status:
        status_ = 0;
        waiting_ = false;
        return std::nullopt;
      case Class::data:
        break;
    }
    const auto d = static_cast<std::uint32_t>(v);
    if (status_ == 0) return std::nullopt;
    if (takes_one_data_byte(status_)) return ReferenceMessage{status_, d, 0};
    if (!waiting_) {
      waiting_ = true;
      held_ = d;
      return std::nullopt;
    }
    waiting_ = false;
    return ReferenceMessage{status_, held_, d};
  }

 private:
  enum class Class { ignored, channel_status, system_status, data };

  // Real-time bytes (0xF8..0xFF), negative values and anything wider than a
  // byte pass without a trace; 0xF0..0xF7 end running status.
  static Class classify(std::uint64_t v) {
    if (v >= 0xF8) return Class::ignored;
    if (v >= 0xF0) return Class::system_status;
    if (v >= 0x80) return Class::channel_status;
    return Class::data;
  }
  // Program change and channel pressure.
  static bool takes_one_data_byte(std::uint32_t status) {
    const std::uint32_t kind = status >> 4;
    return kind == 0xC || kind == 0xD;
  }

  std::uint32_t status_ = 0;
  bool waiting_ = false;
  std::uint32_t held_ = 0;
};

}  // namespace qz::stress
