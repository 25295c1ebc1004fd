#include "tools/command_line.h"

#include <cstring>

#include "consumer/include/quazelle/reader.h"
#include "qz_version.h"

namespace qz::consumer {
namespace {

// "--name" of argv's element "--name" or "--name=value".
std::string long_name_of(const char* element) {
  const char* equals = std::strchr(element, '=');
  return equals == nullptr ? std::string(element) : std::string(element, equals);
}

// The entry of `options` that `typed` ("--name", perhaps abbreviated) stands for
// and that returns `value`, if any.
const option* long_option_for(const std::string& typed, int value, const option* options) {
  if (typed.size() < 3 || typed.compare(0, 2, "--") != 0) return nullptr;
  const std::string name = typed.substr(2);
  for (const option* o = options; o->name != nullptr; ++o) {
    if (o->val == value && std::strncmp(o->name, name.c_str(), name.size()) == 0) return o;
  }
  return nullptr;
}

}  // namespace

// The tools link the reader library's classes in, so the library they run on
// is the one of the header they are built with.
void print_version(std::FILE* out, const char* program) {
  std::fprintf(out, "%s %s\nreader library %d.%d.%d\n", program, QZ_VERSION_STRING, QZR_VERSION_MAJOR,
               QZR_VERSION_MINOR, QZR_VERSION_PATCH);
}

std::string refused_option(int result, char* const* argv, const option* options) {
  // getopt_long has moved optind past a long option it refuses, and past a
  // bundle of short options only once it reaches the bundle's end: so a
  // refused long option is the element before optind, and a short one is
  // optopt, which is 0 for an unknown long option.
  const char* previous = optind > 0 ? argv[optind - 1] : "";
  const std::string typed = long_name_of(previous);
  const option* long_option = optopt == 0 ? nullptr : long_option_for(typed, optopt, options);
  // (glibc calls this an unknown option, mingw-w64 a missing value.)
  if (long_option != nullptr && long_option->has_arg == no_argument && std::strchr(previous, '=') != nullptr) {
    return "\"" + typed + "\" takes no value";
  }
  if (result == ':') {
    if (long_option != nullptr) return "missing value after \"" + typed + "\"";
    for (const option* o = options; o->name != nullptr; ++o) {
      if (o->val == optopt && o->val > 0xFF) return "missing value after \"--" + std::string(o->name) + "\"";
    }
    return "missing value after \"-" + std::string(1, static_cast<char>(optopt)) + "\"";
  }
  if (optopt == 0) {
    std::string candidates;
    for (const option* o = options; o->name != nullptr && typed.size() > 2; ++o) {
      if (typed.compare(0, 2, "--") == 0 && std::strncmp(o->name, typed.c_str() + 2, typed.size() - 2) == 0) {
        candidates += (candidates.empty() ? "--" : ", --") + std::string(o->name);
      }
    }
    if (candidates.find(',') != std::string::npos) return "ambiguous option \"" + typed + "\" (" + candidates + ")";
    return "unknown option \"" + typed + "\"";
  }
  return "unknown option \"-" + std::string(1, static_cast<char>(optopt)) + "\"";
}

std::string option_text(int result, int long_index, const option* options) {
  if (long_index >= 0) return "--" + std::string(options[long_index].name);
  return "-" + std::string(1, static_cast<char>(result));
}

}  // namespace qz::consumer
