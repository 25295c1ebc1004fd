// Turning the MIDI journal of a capture that was killed into its MIDI file.
#pragma once

#include <cstdio>
#include <string>

namespace qz::consumer {

// Reads "<midi_path>.journal" and writes midi_path from it; removes the
// journal once the MIDI file holds all of it. A damaged record ends the
// reading: the events before it are written, the journal is kept, and the
// message says how many records were recovered and where it stopped.
// Messages go to `messages`, the one-line result to `summary`; returns a
// CaptureExit: kCaptureOk; kCaptureDamagedJournal for a damaged record (or
// head); kCaptureFileError when the journal cannot be read or is none, or
// the MIDI file cannot be written.
int recover_capture(const std::string& midi_path, std::FILE* messages, std::FILE* summary);

}  // namespace qz::consumer
