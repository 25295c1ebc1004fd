// One capture, as qzcapture runs it: wait for an audio owner, open capture,
// read both rings until the duration is reached or Ctrl-C, close capture,
// write a WAV and a Standard MIDI File.
//
// The WAV's frame 0 is the first frame written after capture opened. Frames
// lost to the ring are written as silence, so that the file keeps the
// stream's timeline and every MIDI event lands on the frame where it arrived;
// the summary counts them. After a change of owner the new owner's stream
// follows on in the same files (same sample rate required).
//
// While recording, the WAV header is brought up to date and the MIDI events
// of the frames written so far go to the journal beside the MIDI file (see
// midi_journal.h) four times a second, so that a capture that is killed
// leaves a valid WAV of all but at most its last quarter second and a journal
// that `qzcapture --recover` turns into its MIDI file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "consumer/audio_reader.h"  // kMaxSampleRate

namespace qz::consumer {

enum CaptureExit : int {
  kCaptureOk = 0,
  kCaptureBadUsage = 2,
  kCaptureNoOwner = 3,
  kCaptureNoAudio = 4,
  kCaptureFileError = 5,
  kCaptureRateChanged = 6,
  kCaptureNoRegions = 7,
  kCaptureBadRegion = 8,  // the region holds what no owner writes (a sample rate outside kMin/kMaxSampleRate, an
                          // index moving faster than the rate allows)
  kCaptureFileExists = 9,  // a file to write exists, and replacing it was not asked for
  kCaptureDamagedJournal = 10,  // --recover stopped at a damaged journal record (the events before it are written)
};

// The sample rates audio hardware runs at, with room on either side (up to
// the reader's kMaxSampleRate); an owner's rate outside them is a damaged or
// foreign region.
inline constexpr std::int64_t kMinSampleRate = 1;

struct CaptureOptions {
  std::string wav_path = "capture.wav";
  std::string midi_path = "capture.mid";
  double seconds = 0;             // 0: until interrupted
  double owner_timeout_s = 10;    // waiting for an audio owner
  double audio_timeout_s = 2;     // no new frame for this long while capturing
  bool progress = false;          // live progress line on the progress stream
  bool json = false;              // summary as one JSON object
  bool overwrite = false;         // replace existing files (otherwise kCaptureFileExists)
  std::uint64_t max_wav_bytes = 0;  // 0: as large as the disk allows (see disk_room.h)
};

// Runs the capture; progress and errors go to `messages`, the summary to
// `summary`. Returns a CaptureExit.
int run_capture(const CaptureOptions& options, std::FILE* messages, std::FILE* summary);

}  // namespace qz::consumer
