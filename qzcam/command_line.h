// The command line: no arguments (report), or an axis name and a value (set).
#pragma once

#include <cstdint>

#include "qzcam/qzcam.h"

namespace qz::cam {

// What the camera command is asked to do.
struct Request {
  int target = kNoTarget;  // index into kAxes, or kNoTarget to only report
  std::int32_t value = 0;  // the value for the target; 0 when there is none
};

// Judges the arguments of the wide main routine (argv[0] is the program).
// Returns kStatusOk and fills `request`, or kStatusBadCommandLine.
Status parse_command_line(int argc, const wchar_t* const* argv, Request& request);

}  // namespace qz::cam
