#include "qzcam/command_line.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cwchar>
#include <limits>

namespace qz::cam {

namespace {

int axis_index(const wchar_t* name) {
  for (std::size_t i = 0; i < kAxes.size(); ++i) {
    if (std::wcscmp(name, kAxes[i].name) == 0) return static_cast<int>(i);
  }
  return kNoTarget;
}

}  // namespace

Status parse_command_line(int argc, const wchar_t* const* argv, Request& request) {
  request = Request{};
  if (argc == 1) return kStatusOk;
  if (argc != 3) return kStatusBadCommandLine;

  // Both arguments are converted before either is judged.
  const int target = axis_index(argv[1]);
  const wchar_t* const text = argv[2];
  wchar_t* end = nullptr;
  errno = 0;
  const long number = std::wcstol(text, &end, 10);
  const bool overflow = errno == ERANGE;

  if (target == kNoTarget) return kStatusBadCommandLine;
  if (end == nullptr || end == text || *end != L'\0') return kStatusBadCommandLine;
  // long is 32 bits on Windows, where ERANGE tells the overflow, and 64 bits
  // elsewhere, where only the comparison does: the request is 32 bits either way.
  if (overflow || number < std::numeric_limits<std::int32_t>::min() ||
      number > std::numeric_limits<std::int32_t>::max()) {
    return kStatusBadCommandLine;
  }
  request.target = target;
  request.value = static_cast<std::int32_t>(number);
  return kStatusOk;
}

}  // namespace qz::cam
