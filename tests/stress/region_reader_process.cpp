// A consumer of the reader library for the hostile-region run: keeps capture
// open and reads both rings and both headers as fast as it can, until
// SIGTERM, whatever the regions hold.
//
//   qzstress_reader
//
// Exit status: 0 ended by SIGTERM, 3 regions not opened.
#include <array>
#include <csignal>
#include <cstdio>

#include "consumer/audio_reader.h"
#include "consumer/capture_control.h"
#include "consumer/header_snapshot.h"
#include "consumer/midi_reader.h"
#include "consumer/regions.h"
#include "platform/clock.h"
#include "tests/stress/stress_support.h"

namespace {
volatile std::sig_atomic_t ending = 0;
void end_on_signal(int) { ending = 1; }
}  // namespace

int main() {
  std::signal(SIGTERM, end_on_signal);
  qz::consumer::Regions regions(qz::consumer::OpenMode::create_or_open);
  if (!regions.ok()) return qz::stress::kExitSetupFailed;
  qz::consumer::CaptureControl control(*regions.audio(), *regions.midi());
  qz::consumer::AudioReader audio(*regions.audio());
  qz::consumer::MidiReader midi(*regions.midi());
  audio.start(qz::platform::tick_ms());
  midi.start();
  static std::array<qz::audio::AudioFrame, 8192> frames;
  static std::array<qz::consumer::MidiEvent, 1024> events;
  std::uint64_t frames_read = 0;
  std::uint64_t events_read = 0;
  std::uint64_t snapshots = 0;
  while (ending == 0) {
    const std::uint64_t now = qz::platform::tick_ms();
    control.keep_open(now);
    const qz::consumer::AudioRead read = audio.read(frames, now);
    frames_read += read.frames;
    // An index no owner can have written stops the reader where it stood: a
    // consumer that goes on follows the region from where it stands now.
    if (read.region_invalid) audio.start(now);
    events_read += midi.read(events, now).events;
    snapshots += qz::consumer::snapshot(regions.audio()->header).consistent ? 1u : 0u;
    snapshots += qz::consumer::snapshot(regions.midi()->header).consistent ? 1u : 0u;
  }
  control.close();
  std::printf("read %llu frames, %llu events, %llu consistent header snapshots\n",
              static_cast<unsigned long long>(frames_read), static_cast<unsigned long long>(events_read),
              static_cast<unsigned long long>(snapshots));
  return qz::stress::kExitPassed;
}
