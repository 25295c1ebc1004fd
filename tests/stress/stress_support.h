// What the stress programs share: a section namespace of their own, mapped
// views of the regions, a small option parser, and one way of printing
// figures and verdicts. The stress programs run long or short by their
// options (scripts/stress.sh picks them); each prints its figures as
// "name: value" lines and exits 0 only when every check held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/section.h"

namespace qz::stress {

// Exit statuses shared by every stress program.
inline constexpr int kExitPassed = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitBadArguments = 2;
inline constexpr int kExitSetupFailed = 3;

// "--name value" pairs, each name declared with its default. Unknown names
// and values that are not whole numbers are refused with a message.
class Options {
 public:
  explicit Options(std::map<std::string, std::int64_t> defaults) : values_(std::move(defaults)) {}
  bool parse(int argc, char** argv);  // false after printing what was wrong
  std::int64_t operator[](const std::string& name) const { return values_.at(name); }
  std::uint64_t seed() const { return static_cast<std::uint64_t>(values_.at("seed")); }

 private:
  std::map<std::string, std::int64_t> values_;
};

// Gives this process (and the processes it starts) a section namespace of its
// own, and removes both bridge regions and any further names given, at the
// start and at exit: a POSIX object outlives its users.
class SessionGuard {
 public:
  explicit SessionGuard(const std::string& prefix, std::vector<std::string> extra_sections = {});
  ~SessionGuard();
  SessionGuard(const SessionGuard&) = delete;
  SessionGuard& operator=(const SessionGuard&) = delete;
  const std::string& session() const { return session_; }

 private:
  std::string session_;
  std::vector<std::string> extra_sections_;
};

// One named section mapped (the first `length` bytes), created if absent.
template <typename T>
class Mapped {
 public:
  Mapped(const char* name, std::size_t section_size, std::size_t length = sizeof(T)) : length_(length) {
    section_ = platform::section_open(name, section_size);
    if (section_ != nullptr) view_ = static_cast<T*>(platform::section_map(section_, length));
  }
  ~Mapped() {
    if (view_ != nullptr) platform::section_unmap(view_, length_);
    if (section_ != nullptr) platform::section_close(section_);
  }
  Mapped(const Mapped&) = delete;
  Mapped& operator=(const Mapped&) = delete;
  bool ok() const { return view_ != nullptr; }
  T* operator->() const { return view_; }
  T& operator*() const { return *view_; }

 private:
  std::size_t length_;
  platform::Section* section_ = nullptr;
  T* view_ = nullptr;
};

// Figures are printed as "<suite> <name>: <value>", one a line, so that a
// run's output reads as a table and greps well.
void figure(const char* suite, const char* name, std::uint64_t value);
void figure(const char* suite, const char* name, double value, const char* unit);
// The last line of a program: "<suite>: PASS" or "<suite>: FAIL (<why>)".
int verdict(const char* suite, bool passed, const std::string& why);

// splitmix64: small, fast and good enough to drive random streams; every
// run prints its seed so that a failure can be replayed.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15u);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return z ^ (z >> 31);
  }
  // Uniform in [0, bound), bound > 0 (the small bias of the modulo does not
  // matter here).
  std::uint64_t below(std::uint64_t bound) { return next() % bound; }
  bool chance(std::uint64_t numerator, std::uint64_t denominator) { return below(denominator) < numerator; }

 private:
  std::uint64_t state_;
};

// A child process started from a program beside this one, its standard
// streams inherited, that the stress programs signal (stop, continue, kill)
// by its process id.
class Child {
 public:
  // With `output`, the child's standard output and error go to that file
  // (created or truncated) instead.
  Child(const std::string& program, const std::vector<std::string>& args, const std::string& output = "");
  ~Child();  // kills the child if it still runs, and reaps it
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  bool started() const { return pid_ > 0; }
  int pid() const { return pid_; }
  bool signal(int number) const;
  // Waits for the end: the exit status, or 128 + the signal that ended it
  // (the shell's convention), -1 if it never started.
  int wait();
  // True once the child has ended; fills `status` like wait().
  bool ended(int& status);
  // Whether a stop signal has taken effect (the kernel shows it stopped).
  bool stopped() const;

 private:
  int pid_ = -1;
  int status_ = -1;
};

// A status from Child::wait() that says the child crashed or was killed.
constexpr bool ended_by_signal(int status) { return status > 128; }

// The sanitizer options every child of a stress run gets unless the caller
// chose its own: a report ends the process abnormally, so that its status
// tells it, and the report's text is kept.
void default_sanitizer_options();

// The seed of a run: the --seed option, or one from the clock when it is 0.
// Printed at once as the suite's "seed" figure, so that a run that ends in a
// crash or a sanitizer's abort still says how to replay it.
std::uint64_t pick_seed(const char* suite, std::uint64_t requested);

}  // namespace qz::stress
