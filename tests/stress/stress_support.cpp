/*
 * Shared support for the stress programs: option parsing, a session namespace of their own,
 * printed results and control of child processes. SessionGuard puts its session name into the
 * environment and Child passes that environment on, so the guard has to exist before any child
 * that should share its regions is spawned. Child caches the decoded end of its process: once
 * status_ is zero or more the process has been reaped, and signalling, waiting and destruction all
 * go by that.
 */
#include "tests/stress/stress_support.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fstream>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

#include "bridge/audio_region.h"
#include "bridge/midi_region.h"
#include "platform/clock.h"

namespace qz::stress {

bool Options::parse(int argc, char** argv) {
  for (int i = 1; i < argc; i += 2) {
    const std::string arg = argv[i];
    // The names already in values_ are the accepted options, so each option needs a default entry
    // before parsing.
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
    // Base 0 reads 0x10 as 16 and 010 as 8; the check on end refuses an empty value and trailing
    // text such as 12ms.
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
  // Always a namespace of our own, whatever QZ_SESSION says: the run scrambles
  // and removes its regions, which must never be a live session's.
  session_ = prefix + std::to_string(platform::process_id());
  // The final 1 replaces an inherited value; a 0 would keep it.
  setenv("QZ_SESSION", session_.c_str(), 1);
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

Child::Child(const std::string& program, const std::vector<std::string>& args, const std::string& output) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!output.empty()) {
    // Actions run in the order added: stdout is opened first, then stderr is made a duplicate of
    // it, so both share one file offset.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  }
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&actions);
}

Child::~Child() {
  // SIGKILL also ends a child held by SIGSTOP, so the wait that follows does not hang on it.
  if (pid_ > 0 && status_ < 0) {
    ::kill(pid_, SIGKILL);
    wait();
  }
}

// After reaping, the system may give the pid to another process, hence the check of status_.
bool Child::signal(int number) const { return pid_ > 0 && status_ < 0 && ::kill(pid_, number) == 0; }

namespace {
int decode_status(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  // A child killed by SIGKILL (9) gives 137.
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}
}  // namespace

int Child::wait() {
  if (pid_ <= 0) return -1;
  if (status_ >= 0) return status_;
  int raw = 0;
  while (::waitpid(pid_, &raw, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  status_ = decode_status(raw);
  return status_;
}

bool Child::ended(int& status) {
  if (pid_ <= 0) return false;
  if (status_ < 0) {
    int raw = 0;
    // With WNOHANG, waitpid returns 0 while the child runs, and the caller's status stays
    // untouched.
    if (::waitpid(pid_, &raw, WNOHANG) != pid_) return false;
    status_ = decode_status(raw);
  }
  status = status_;
  return true;
}

// The third field of /proc/<pid>/stat is the state: 'T' once a stop signal
// has been delivered. kill() returns before that; checks that need the child
// held still wait for it.
bool Child::stopped() const {
  std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The name in parentheses may itself hold spaces or a ')', so the last one counts: in "7 (a) b)
  // T" the state stands two places after it.
  const auto end_of_name = line.rfind(')');
  return end_of_name != std::string::npos && end_of_name + 2 < line.size() && line[end_of_name + 2] == 'T';
}

void default_sanitizer_options() {
  // The final 0 lets a value set by the user win.
  setenv("ASAN_OPTIONS", "abort_on_error=1:detect_leaks=1", 0);
  setenv("UBSAN_OPTIONS", "print_stacktrace=1:halt_on_error=1:abort_on_error=1", 0);
}

std::uint64_t pick_seed(const char* suite, std::uint64_t requested) {
  // Zero requests a fresh seed, so the low bit is forced on: the printed seed is never 0 and can
  // be passed back to repeat it.
  const std::uint64_t seed =
      requested != 0 ? requested
                     : static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) | 1u;
  figure(suite, "seed", seed);
  return seed;
}

}  // namespace qz::stress
