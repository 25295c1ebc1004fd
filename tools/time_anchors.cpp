/*
 * Writes the anchors file line by line and converts between the system clock and the wall clock.
 * open creates the file and writes the line that names the clocks, and append then adds one line a
 * call. The offset between the clocks is measured anew for each anchor, so a wall clock that is
 * set during a capture shows in the anchors after it.
 */
#include "tools/time_anchors.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include "platform/clock.h"
#include "tools/json_writer.h"

namespace qz::consumer {

std::string anchors_path_of(const std::string& wav_path) { return wav_path + ".anchors.jsonl"; }

std::int64_t wall_minus_system_ns() {
  // The system clock read between two wall-clock reads, so that the pair
  // stands for one moment to within the reads' own time.
  const auto before = std::chrono::system_clock::now();
  const std::int64_t system = platform::monotonic_ns();
  const auto after = std::chrono::system_clock::now();
  // Takes the midpoint of the two wall reads: 1000 and 1400 give 1200.
  const auto wall = std::chrono::duration_cast<std::chrono::nanoseconds>((before + (after - before) / 2).time_since_epoch());
  return static_cast<std::int64_t>(wall.count()) - system;
}

std::string utc_text(std::int64_t unix_ns) {
  // Rounds down rather than towards zero, so the microseconds never go negative: -1 ns gives
  // second -1 and 999999 microseconds, the last moment of 1969.
  const std::int64_t seconds = unix_ns >= 0 ? unix_ns / 1'000'000'000 : (unix_ns + 1) / 1'000'000'000 - 1;
  const std::int64_t micros = (unix_ns - seconds * 1'000'000'000) / 1000;
  const auto t = static_cast<std::time_t>(seconds);
  std::tm utc{};
#if defined(_WIN32)
  gmtime_s(&utc, &t);
#else
  gmtime_r(&t, &utc);
#endif
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(micros));
  return text;
}

bool TimeAnchors::open(const std::string& path, std::int64_t sample_rate, std::string* error, FileCreation creation,
                       bool* name_taken) {
  // Lets an object be opened again without leaking the earlier file.
  close();
  path_ = path;
  file_ = create_file(path, creation, error, name_taken);
  if (file_ == nullptr) return false;
  JsonWriter json;
  json.begin_object()
      .field("anchors", 1)
#if defined(_WIN32)
      .field("system_clock", "QueryPerformanceCounter, in ns")
#else
      .field("system_clock", "CLOCK_MONOTONIC, in ns")
#endif
      .field("wall_clock", "UTC")
      .field("sample_rate", sample_rate)
      .end_object();
  if (std::fprintf(file_, "%s\n", json.text().c_str()) < 0 || std::fflush(file_) != 0) {
    if (error) *error = path + ": cannot write: " + std::strerror(errno);
    return false;
  }
  return true;
}

bool TimeAnchors::append(std::uint64_t frame, std::int64_t system_ns, const ClockEstimate& estimate,
                         std::string* error) {
  // Without an open file an anchor is silently dropped and counts as success, so callers need not
  // check first.
  if (file_ == nullptr) return true;
  const std::int64_t wall = system_ns + wall_minus_system_ns();
  JsonWriter json;
  json.begin_object()
      .field("frame", frame)
      .field("system_ns", system_ns)
      .field("wall_unix_ns", wall)
      .field("wall", utc_text(wall))
      .field("ppm", estimate.ppm, 3)
      .field("ppm_uncertainty", estimate.ppm_uncertainty, 3)
      .field("uncertainty_ns", estimate.time_uncertainty_ns, 1)
      .end_object();
  // Each line goes out whole, so that a killed capture leaves whole lines.
  if (std::fprintf(file_, "%s\n", json.text().c_str()) < 0 || std::fflush(file_) != 0) {
    if (error) *error = path_ + ": cannot write: " + std::strerror(errno);
    // Closed only after the message is built, since fclose may change errno. With file_ null, a
    // write failure is reported once and later appends do nothing.
    std::fclose(file_);
    file_ = nullptr;
    return false;
  }
  return true;
}

void TimeAnchors::close() {
  if (file_ != nullptr) std::fclose(file_);
  // Makes a second close harmless, such as the destructor's after an explicit one.
  file_ = nullptr;
}

}  // namespace qz::consumer
