// The MIDI events of a running capture, kept on disk beside the MIDI file.
//
// A Standard MIDI File of one track per port cannot grow in place (every
// track's length stands before its events), so while recording the events
// go to an append-only journal, "<MIDI file>.journal": a 24-byte head (the
// magic "QZMJRN02", the sample rate as a little-endian int64, the CRC-32 of
// those 16 bytes as a little-endian uint32, four zero bytes) and one 16-byte
// record per event (frame as little-endian uint64, port, status, data 1,
// data 2, then the CRC-32 of the record's number from 0 as a little-endian
// uint64 followed by its first 12 bytes, as a little-endian uint32). A clean
// ending writes the MIDI file and removes the journal; after a crash,
// `qzcapture --recover FILE` turns the journal into the MIDI file. A record
// cut short by the crash is ignored; a record whose check fails ends the
// reading, as one that is damaged, and so does a record of a frame no
// capture reaches (past a year at 768 kHz). Journals of the first version
// ("QZMJRN01": a 16-byte head without the check, records with four zero
// bytes in place of theirs) are still read, without a check.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/file_creation.h"
#include "tools/smf_writer.h"

namespace qz::consumer {

inline constexpr std::uint64_t kJournalRecordBytes = 16;

std::string journal_path_of(const std::string& midi_path);

class MidiJournal {
 public:
  MidiJournal() = default;
  ~MidiJournal();
  MidiJournal(const MidiJournal&) = delete;
  MidiJournal& operator=(const MidiJournal&) = delete;

  // Creates the journal (tools/file_creation.h); `*name_taken` says
  // whether it failed because the name exists.
  bool open(const std::string& path, std::int64_t sample_rate, std::string* error,
            FileCreation creation = FileCreation::kNew, bool* name_taken = nullptr);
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
  int version = 0;          // 1 or 2
  std::int64_t sample_rate = 0;
  std::vector<SmfEvent> events;
  // A record that fails its check, is no channel message or lies past any
  // capture's frames stopped the reading, or the head is cut short or failed
  // its check (and nothing was read).
  bool damaged = false;
  bool damaged_head = false;
  std::uint64_t damaged_at = 0;  // the damaged record's number, from 0
  std::uint64_t records_at = 0;  // byte offset of record 0
  std::uint64_t damaged_offset() const { return records_at + damaged_at * kJournalRecordBytes; }
};

// Reads a journal; false with a reason when it cannot be read or is none.
bool read_journal(const std::string& path, JournalContents& out, std::string* error);

}  // namespace qz::consumer
