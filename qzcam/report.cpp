#include "qzcam/report.h"

#include <array>

namespace qz::cam {

void StreamReportSink::write_line(const std::string& line) { std::fputs(line.c_str(), stream_); }

std::string format_report_line(const Axis& axis, const AxisRange& range, const AxisSetting& setting) {
  // Six 32-bit numbers of at most 11 characters, a name of four, separators
  // and the line feed fit with room to spare. Each value is passed as long,
  // which %ld takes whatever long's width.
  std::array<char, 128> line{};
  const int length = std::snprintf(line.data(), line.size(), "%ls %ld %ld %ld %ld %ld %ld\n", axis.name,
                                   static_cast<long>(range.minimum), static_cast<long>(range.maximum),
                                   static_cast<long>(range.step), static_cast<long>(range.default_value),
                                   static_cast<long>(setting.value), static_cast<long>(setting.flags));
  if (length < 0) return {};
  return std::string(line.data(), static_cast<std::size_t>(length));
}

}  // namespace qz::cam
