// The MIDI events of a running capture, kept on disk beside the MIDI file.
//
// A Standard MIDI File of one track per port cannot grow in place (every
// track's length stands before its events), so while recording the events
// go to an append-only journal, "<MIDI file>.journal": a 16-byte head (the
// magic "QZMJRN01", then the sample rate as a little-endian int64) and one
// 16-byte record per event (frame as little-endian uint64, port, status,
// data 1, data 2, four zero bytes). A clean ending writes the MIDI file and
// removes the journal; after a crash, `qzcapture --recover FILE` turns the
// journal into the MIDI file. A record cut short by the crash is ignored.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/smf_writer.h"

namespace qz::consumer {

std::string journal_path_of(const std::string& midi_path);

class MidiJournal {
 public:
  MidiJournal() = default;
  ~MidiJournal();
  MidiJournal(const MidiJournal&) = delete;
  MidiJournal& operator=(const MidiJournal&) = delete;

  bool open(const std::string& path, std::int64_t sample_rate, std::string* error);
  // Appends the events. On a failing write the whole records stay, the
  // journal closes, and this and every later call fail with the reason.
  bool append(const std::vector<SmfEvent>& events, std::string* error);
  std::uint64_t events() const { return events_; }
  // Closes; with remove, deletes the file too (its events are in the SMF).
  void close(bool remove);

 private:
  std::FILE* file_ = nullptr;
  std::string path_;
  std::uint64_t events_ = 0;
  std::string failure_;
};

struct JournalContents {
  std::int64_t sample_rate = 0;
  std::vector<SmfEvent> events;
  bool damaged = false;     // a record that is no channel message stopped the reading
  std::uint64_t damaged_at = 0;  // its number, from 0
};

// Reads a journal; false with a reason when it cannot be read or is none.
bool read_journal(const std::string& path, JournalContents& out, std::string* error);

}  // namespace qz::consumer
