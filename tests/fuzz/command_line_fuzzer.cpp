// libFuzzer target: qzcam's command line. The input is split at zero bytes
// into arguments of wide characters (a byte 0xFF takes the next two bytes as
// one character, so that characters beyond Latin-1 occur too). The parser's
// verdict must match a reference written from the rules: no arguments, or
// an axis name and a base-10 signed 32-bit value with optional leading
// blanks and sign and nothing after it.
#include <cstddef>
#include <cstdint>
#include <cwchar>
#include <optional>
#include <string>
#include <vector>

#include "qzcam/command_line.h"
#include "qzcam/qzcam.h"

namespace {

constexpr std::size_t kMaxArguments = 4;

void require(bool holds) {
  if (!holds) __builtin_trap();
}

std::vector<std::wstring> split_arguments(const std::uint8_t* data, std::size_t size) {
  std::vector<std::wstring> args(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      if (args.size() == kMaxArguments) break;
      args.emplace_back();
    } else if (data[i] == 0xFF && i + 2 < size) {
      args.back().push_back(static_cast<wchar_t>((data[i + 1] << 8) | data[i + 2]));
      i += 2;
    } else {
      args.back().push_back(static_cast<wchar_t>(data[i]));
    }
  }
  if (size == 0) args.clear();
  return args;
}

bool is_blank(wchar_t c) { return c == L' ' || (c >= L'\t' && c <= L'\r'); }

std::optional<std::int32_t> reference_value(const std::wstring& text) {
  std::size_t i = 0;
  while (i < text.size() && is_blank(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == L'+' || text[i] == L'-')) negative = text[i++] == L'-';
  if (i == text.size()) return std::nullopt;
  std::int64_t magnitude = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < L'0' || text[i] > L'9') return std::nullopt;
    magnitude = magnitude * 10 + (text[i] - L'0');
    if (magnitude > std::int64_t{1} << 32) magnitude = std::int64_t{1} << 32;  // far out of range either way
  }
  const std::int64_t value = negative ? -magnitude : magnitude;
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

int reference_axis(const std::wstring& name) {
  for (std::size_t i = 0; i < qz::cam::kAxes.size(); ++i)
    if (name == qz::cam::kAxes[i].name) return static_cast<int>(i);
  return qz::cam::kNoTarget;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::wstring> args = split_arguments(data, size);
  std::vector<const wchar_t*> argv{L"qzcam"};
  for (const auto& arg : args) argv.push_back(arg.c_str());
  argv.push_back(nullptr);
  const int argc = static_cast<int>(argv.size()) - 1;

  qz::cam::Request request;
  const qz::cam::Status status = qz::cam::parse_command_line(argc, argv.data(), request);
  if (argc == 1) {
    require(status == qz::cam::kStatusOk && request.target == qz::cam::kNoTarget);
    return 0;
  }
  // An argument with an embedded zero is cut there, as the C runtime would.
  const int axis = argc == 3 ? reference_axis(argv[1]) : qz::cam::kNoTarget;
  const auto value = argc == 3 ? reference_value(argv[2]) : std::nullopt;
  if (axis != qz::cam::kNoTarget && value) {
    require(status == qz::cam::kStatusOk && request.target == axis && request.value == *value);
  } else {
    require(status == qz::cam::kStatusBadCommandLine && request.target == qz::cam::kNoTarget &&
            request.value == 0);
  }
  return 0;
}
