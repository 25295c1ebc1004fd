// A consumer that does nothing but read audio through the C interface for a
// while, as a capturing program does, and then prints its reader's clock
// estimate, with the write index it read last: the end-to-end tests hold it
// against qzrun's timing log.
//
// Usage: clock_probe SECONDS [RELEASES [POLL [EVERY_MS]]]
//
// It stops after SECONDS, or once RELEASES owners (default 1) have released
// the region: the stream it measured has then ended, and a player that was
// slow to start (a Windows program under Wine) still gets its last block
// seen. POLL is how it reads: N, a read every N microseconds on a fixed grid
// (default 500); rN, after a pause drawn uniformly from 0 to N microseconds.
// With EVERY_MS it also prints an estimate that often, each with the time
// it was taken ("now_ns"). Each line also tells the process's CPU time and
// the seconds since reading started.
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#include "quazelle/reader.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/resource.h>
#endif

namespace {

// The CPU time this process has taken, user and system, in seconds: what the
// reader's clock costs a consumer that does little else.
double cpu_seconds() {
#ifdef _WIN32
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return -1;
  auto seconds = [](const FILETIME& t) {
    return static_cast<double>((static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime) * 1e-7;
  };
  return seconds(kernel) + seconds(user);
#else
  rusage r{};
  if (getrusage(RUSAGE_SELF, &r) != 0) return -1;
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) * 1e-6;
#endif
}

// With the write index of the newest header read: at the end, where the
// stream ended (its last blocks may have come with the release, between two
// of the sampler's polls, and never be the anchor).
void print(const qzr_audio_clock& c, std::int64_t now, std::uint64_t write_index, std::int64_t started) {
  std::printf("{\"valid\": %d, \"resets\": %" PRIu64 ", \"owner\": %" PRIu64 ", \"nominal_rate\": %" PRId64
              ", \"observations\": %" PRIu64 ", \"span_seconds\": %.6f, \"rate_hz\": %.9f, \"ppm\": %.6f"
              ", \"ppm_uncertainty\": %.6f, \"anchor_frame\": %" PRIu64 ", \"anchor_ns\": %" PRId64
              ", \"ns_per_frame\": %.12f, \"time_uncertainty_ns\": %.3f, \"now_ns\": %" PRId64
              ", \"write_index\": %" PRIu64 ", \"cpu_seconds\": %.3f, \"wall_seconds\": %.3f}\n",
              c.valid, c.resets, c.owner, c.nominal_rate, c.observations, c.span_seconds, c.rate_hz, c.ppm,
              c.ppm_uncertainty, c.anchor_frame, c.anchor_ns, c.ns_per_frame, c.time_uncertainty_ns, now,
              write_index, cpu_seconds(), static_cast<double>(now - started) * 1e-9);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: clock_probe SECONDS [RELEASES [POLL [EVERY_MS]]]\n", stderr);
    return 2;
  }
  const double seconds = std::atof(argv[1]);
  const long releases_to_stop = argc > 2 ? std::atol(argv[2]) : 1;
  const char* poll = argc > 3 ? argv[3] : "500";
  const bool random_polls = poll[0] == 'r';
  const long poll_us = std::atol(poll + (random_polls ? 1 : 0));
  const long every_ms = argc > 4 ? std::atol(argv[4]) : 0;
  std::mt19937 rng(12345);
  std::uniform_int_distribution<long> pause(0, poll_us);
  qzr_regions* regions = nullptr;
  char detail[256];
  if (qzr_regions_open(QZR_CREATE_OR_OPEN, &regions, detail, sizeof detail) != QZR_OK) {
    std::fprintf(stderr, "clock_probe: %s\n", detail);
    return 1;
  }
  qzr_capture* capture = nullptr;
  qzr_audio_reader* reader = nullptr;
  if (qzr_capture_create(regions, &capture) != QZR_OK || qzr_audio_reader_create(regions, &reader) != QZR_OK) {
    std::fputs("clock_probe: cannot make the handles\n", stderr);
    return 1;
  }
  qzr_audio_reader_start(reader);
  const std::int64_t started = qzr_clock_ns();
  qzr_audio_clock c{};
  qzr_audio_reader_clock(reader, &c);  // keeps the estimate from here on
  std::vector<qzr_frame> frames(65536);
  qzr_audio_read read{};
  long releases = 0;
  std::uint64_t owner = 0, write_index = 0;
  const std::int64_t end = qzr_clock_ns() + static_cast<std::int64_t>(seconds * 1e9);
  std::int64_t next_print = qzr_clock_ns() + every_ms * 1'000'000;
  // A grid: each read due a whole number of intervals from the start.
  std::int64_t due = qzr_clock_ns();
  while (qzr_clock_ns() < end && releases < releases_to_stop) {
    qzr_capture_keep_open(capture, qzr_tick_ms(), nullptr);
    if (qzr_audio_reader_read(reader, frames.data(), frames.size(), &read) != QZR_OK) return 1;
    qzr_audio_header header{};
    qzr_audio_header_snapshot(regions, &header);
    if (owner != 0 && header.owner_token == 0) ++releases;
    owner = header.owner_token;
    write_index = header.write_index;
    if (every_ms > 0 && qzr_clock_ns() >= next_print) {
      next_print += every_ms * 1'000'000;
      qzr_audio_reader_clock(reader, &c);
      print(c, qzr_clock_ns(), write_index, started);
    }
    if (random_polls) {
      std::this_thread::sleep_for(std::chrono::microseconds(pause(rng)));
    } else {
      due += poll_us * 1000;
      const std::int64_t wait = due - qzr_clock_ns();
      if (wait > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(wait));
    }
  }
  qzr_audio_reader_clock(reader, &c);
  print(c, qzr_clock_ns(), write_index, started);
  qzr_capture_destroy(capture);
  qzr_audio_reader_destroy(reader);
  qzr_regions_close(regions);
  return 0;
}
