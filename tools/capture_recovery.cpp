/*
 * Rebuilds a MIDI file from its journal in a single pass: read_journal fills a JournalContents,
 * two checks settle whether its events can be placed in time, write_smf writes them, and the
 * summary line follows. Removing the journal is the last step, reached only when the MIDI file is
 * written and no record was damaged, so an earlier return leaves the journal there for another
 * try.
 */
#include "tools/capture_recovery.h"

#include <algorithm>
#include <cinttypes>

#include "tools/capture.h"
#include "tools/file_creation.h"
#include "tools/midi_journal.h"
#include "tools/smf_writer.h"

namespace qz::consumer {

int recover_capture(const std::string& midi_path, std::FILE* messages, std::FILE* summary) {
  const std::string journal_path = journal_path_of(midi_path);
  JournalContents journal;
  std::string why;
  if (!read_journal(journal_path, journal, &why)) {
    std::fprintf(messages, "qzcapture: cannot recover %s: %s\n", midi_path.c_str(), why.c_str());
    return kCaptureFileError;
  }
  // read_journal returns true for a damaged head but reads no sample rate from it, so this test
  // has to come before the rate is looked at.
  if (journal.damaged_head) {
    std::fprintf(messages, "qzcapture: cannot recover %s: %s is damaged in its head (bytes 0 to %" PRIu64
                 "): no event can be placed; the journal is kept\n",
                 midi_path.c_str(), journal_path.c_str(), journal.records_at - 1);
    return kCaptureDamagedJournal;
  }
  // The rate is a divisor below, so zero must stop here; a version 1 head has no check that could
  // have caught it.
  if (journal.sample_rate < kMinSampleRate || journal.sample_rate > kMaxSampleRate) {
    std::fprintf(messages, "qzcapture: cannot recover %s: %s names a sample rate of %" PRId64 " Hz\n",
                 midi_path.c_str(), journal_path.c_str(), journal.sample_rate);
    return kCaptureFileError;
  }
  if (!write_smf(midi_path, journal.events, journal.sample_rate, &why)) {
    std::fprintf(messages, "qzcapture: cannot write the MIDI file: %s; %s is kept\n", why.c_str(),
                 journal_path.c_str());
    return kCaptureFileError;
  }
  std::uint64_t last_frame = 0;
  // The maximum stays 0 for a journal without events; at 48000 Hz, a last frame of 72000 prints as
  // 1.500 s.
  for (const SmfEvent& e : journal.events) last_frame = std::max(last_frame, e.frame);
  std::fprintf(summary, "recovered %zu events (the last at %.3f s) at %" PRId64 " Hz -> %s\n", journal.events.size(),
               static_cast<double>(last_frame) / static_cast<double>(journal.sample_rate), journal.sample_rate,
               midi_path.c_str());
  if (journal.damaged) {
    std::fprintf(messages,
                 "qzcapture: %s is damaged at record %" PRIu64 " (byte %" PRIu64
                 "): recovery stopped there; the %zu events before it are in %s, the journal is kept\n",
                 journal_path.c_str(), journal.damaged_at, journal.damaged_offset(), journal.events.size(),
                 midi_path.c_str());
    return kCaptureDamagedJournal;
  }
  remove_made_file(journal_path);
  return kCaptureOk;
}

}  // namespace qz::consumer
