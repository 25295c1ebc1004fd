// A file name of the tools, held as UTF-8 (POSIX: as the bytes given), as a
// std::filesystem::path. The tools' narrow calls (fopen, remove) take UTF-8
// on Windows through the process code page their manifest sets, but
// libstdc++ converts a path made of a narrow string by another rule that
// refuses non-ASCII names there: a path made of UTF-8 code units is converted
// right on both systems.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace qz::consumer {

inline std::filesystem::path utf8_path(std::string_view name) {
  return std::filesystem::path(std::u8string(name.begin(), name.end()));
}

}  // namespace qz::consumer
