// A consumer that does nothing but read audio through the C interface for a
// while, as a capturing program does, and then prints its reader's clock
// estimate: the end-to-end tests hold it against qzrun's timing log.
//
// Usage: clock_probe SECONDS [RELEASES [POLL_US]]
//
// It stops after SECONDS, or once RELEASES owners (default 1) have released
// the region: the stream it measured has then ended, and a player that was
// slow to start (a Windows program under Wine) still gets its last block
// seen.
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "quazelle/reader.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: clock_probe SECONDS [RELEASES [POLL_US]]\n", stderr);
    return 2;
  }
  const double seconds = std::atof(argv[1]);
  const long releases_to_stop = argc > 2 ? std::atol(argv[2]) : 1;
  const long poll_us = argc > 3 ? std::atol(argv[3]) : 500;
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
  qzr_audio_clock c{};
  qzr_audio_reader_clock(reader, &c);  // keeps the estimate from here on
  std::vector<qzr_frame> frames(65536);
  qzr_audio_read read{};
  std::uint64_t resets_seen = 0;
  long releases = 0;
  std::uint64_t owner = 0;
  const std::int64_t end = qzr_clock_ns() + static_cast<std::int64_t>(seconds * 1e9);
  while (qzr_clock_ns() < end && releases < releases_to_stop) {
    qzr_capture_keep_open(capture, qzr_tick_ms(), nullptr);
    if (qzr_audio_reader_read(reader, frames.data(), frames.size(), &read) != QZR_OK) return 1;
    qzr_audio_header header{};
    qzr_audio_header_snapshot(regions, &header);
    if (owner != 0 && header.owner_token == 0) ++releases;
    owner = header.owner_token;
    std::this_thread::sleep_for(std::chrono::microseconds(poll_us));
  }
  qzr_audio_reader_clock(reader, &c);
  resets_seen = c.resets;
  std::printf("{\"valid\": %d, \"resets\": %" PRIu64 ", \"owner\": %" PRIu64 ", \"nominal_rate\": %" PRId64
              ", \"observations\": %" PRIu64 ", \"span_seconds\": %.6f, \"rate_hz\": %.9f, \"ppm\": %.6f"
              ", \"ppm_uncertainty\": %.6f, \"anchor_frame\": %" PRIu64 ", \"anchor_ns\": %" PRId64
              ", \"ns_per_frame\": %.12f, \"time_uncertainty_ns\": %.3f}\n",
              c.valid, resets_seen, c.owner, c.nominal_rate, c.observations, c.span_seconds, c.rate_hz, c.ppm,
              c.ppm_uncertainty, c.anchor_frame, c.anchor_ns, c.ns_per_frame, c.time_uncertainty_ns);
  qzr_capture_destroy(capture);
  qzr_audio_reader_destroy(reader);
  qzr_regions_close(regions);
  return 0;
}
