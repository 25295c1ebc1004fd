// The report line of one axis and where report lines go.
#pragma once

#include <cstdio>
#include <string>

#include "qzcam/camera.h"
#include "qzcam/qzcam.h"

namespace qz::cam {

// Receives each report line as soon as it is made: lines already written stay
// written whatever happens to the command afterwards.
class ReportSink {
 public:
  virtual ~ReportSink() = default;
  virtual void write_line(const std::string& line) = 0;
};

// Writes lines to a C stream. With standard output in text mode, the line
// feed ending each line reaches the output as a carriage return and a line feed.
class StreamReportSink final : public ReportSink {
 public:
  explicit StreamReportSink(std::FILE* stream) : stream_(stream) {}
  void write_line(const std::string& line) override;

 private:
  std::FILE* stream_;
};

// "name minimum maximum step default value flags\n", each number signed
// decimal. The capability flags of the range are not part of the line.
std::string format_report_line(const Axis& axis, const AxisRange& range, const AxisSetting& setting);

}  // namespace qz::cam
