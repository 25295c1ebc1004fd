// What the tools share of their command lines. Options are parsed by
// getopt_long (glibc natively, mingw-w64's for Windows): long options with
// "=" or a separate value, bundled short options, "--" to end the options,
// unambiguous abbreviations of long options.
#pragma once

#include <getopt.h>

#include <cstdio>
#include <string>

namespace qz::consumer {

// What --version prints: "<program> <version>" and, on the next line, the
// version of the reader library the program is built on.
void print_version(std::FILE* out, const char* program);

// The option getopt_long has just refused (it returned '?' or, with an
// option string that starts with ':', ':'), as the user typed it, and why:
// e.g. `missing value after "--wav"`, `unknown option "-x"`. Call it before
// the next getopt_long call; `options` is the table that was given to it.
std::string refused_option(int result, char* const* argv, const option* options);

// The option getopt_long has just returned, as typed: "--name" when it came
// as a long option (long_index >= 0), "-c" otherwise.
std::string option_text(int result, int long_index, const option* options);

}  // namespace qz::consumer
