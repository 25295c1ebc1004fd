#include "tests/stress/stress_support.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <stdlib.h>

#include "bridge/audio_region.h"
#include "bridge/midi_region.h"
#include "platform/clock.h"

namespace qz::stress {

bool Options::parse(int argc, char** argv) {
  for (int i = 1; i < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg.rfind("--", 0) != 0 || values_.count(arg.substr(2)) == 0) {
      std::fprintf(stderr, "unknown option %s; options:", arg.c_str());
      for (const auto& [name, value] : values_) std::fprintf(stderr, " --%s (%lld)", name.c_str(), static_cast<long long>(value));
      std::fprintf(stderr, "\n");
      return false;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "%s needs a value\n", arg.c_str());
      return false;
    }
    char* end = nullptr;
    const long long value = std::strtoll(argv[i + 1], &end, 0);
    if (end == argv[i + 1] || *end != '\0') {
      std::fprintf(stderr, "%s: not a whole number: %s\n", arg.c_str(), argv[i + 1]);
      return false;
    }
    values_[arg.substr(2)] = value;
  }
  return true;
}

SessionGuard::SessionGuard(const std::string& prefix, std::vector<std::string> extra_sections)
    : extra_sections_(std::move(extra_sections)) {
  if (const char* given = std::getenv("QZ_SESSION"); given != nullptr) {
    session_ = given;
  } else {
    session_ = prefix + std::to_string(platform::process_id());
    setenv("QZ_SESSION", session_.c_str(), 1);
  }
  platform::section_remove(audio::kSectionName);
  platform::section_remove(midi::kSectionName);
  for (const auto& name : extra_sections_) platform::section_remove(name.c_str());
}

SessionGuard::~SessionGuard() {
  platform::section_remove(audio::kSectionName);
  platform::section_remove(midi::kSectionName);
  for (const auto& name : extra_sections_) platform::section_remove(name.c_str());
}

void figure(const char* suite, const char* name, std::uint64_t value) {
  std::printf("%s %s: %llu\n", suite, name, static_cast<unsigned long long>(value));
  std::fflush(stdout);
}

void figure(const char* suite, const char* name, double value, const char* unit) {
  std::printf("%s %s: %.1f %s\n", suite, name, value, unit);
  std::fflush(stdout);
}

int verdict(const char* suite, bool passed, const std::string& why) {
  if (passed) {
    std::printf("%s: PASS\n", suite);
  } else {
    std::printf("%s: FAIL (%s)\n", suite, why.c_str());
  }
  std::fflush(stdout);
  return passed ? kExitPassed : kExitFailed;
}

std::uint64_t pick_seed(std::uint64_t requested) {
  if (requested != 0) return requested;
  return static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) | 1u;
}

}  // namespace qz::stress
