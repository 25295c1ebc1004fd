// How far a capture's WAV may still grow: within the size the user allows
// it (--max-size), and leaving free on the disk of each file enough for the
// rest of the take (the MIDI file still to be written) and for the system.
// A capture stops at that point with its files whole, rather than filling
// the disk, where a full disk would also take the room the MIDI file needs.
//
// The free space is measured when asked (at each header update, four times
// a second, and whenever a write would pass what the last measure allowed):
// a write past it fails as on any full disk, and keeps what it wrote.
#pragma once

#include <cstdint>
#include <string>

namespace qz::consumer {

class DiskRoom {
 public:
  // Left free on each disk, beyond what the MIDI file will take.
  static constexpr std::uint64_t kKeepFreeBytes = 16ull << 20;
  // The most a captured event takes in the MIDI file (a long delta, three
  // bytes of message, its share of a bridging meta event).
  static constexpr std::uint64_t kMidiBytesPerEvent = 8;

  enum class Limit { kNone, kMaxSize, kWavDisk, kMidiDisk };

  // max_wav_bytes: 0 for no limit of the user's.
  DiskRoom(std::string wav_path, std::string midi_path, std::uint64_t max_wav_bytes);

  // Measures again, with `frames` accepted so far, `unwritten_bytes` of them
  // not on the disk yet, and `events` to go into the MIDI file.
  void measure(std::uint64_t frames, std::uint64_t unwritten_bytes, std::uint64_t events);
  // Frames that may follow the `frames` accepted so far.
  std::uint64_t frames_left(std::uint64_t frames) const;
  // What set frames_left at the last measure, and the free bytes then of
  // the disk it names.
  Limit limit() const { return limit_; }
  std::uint64_t free_bytes() const { return free_bytes_; }
  const std::string& limiting_path() const { return limit_ == Limit::kMidiDisk ? midi_path_ : wav_path_; }

 private:
  std::string wav_path_;
  std::string midi_path_;
  std::uint64_t max_wav_bytes_;
  std::uint64_t last_frame_ = UINT64_MAX;  // frames_left counts up to this frame
  Limit limit_ = Limit::kNone;
  std::uint64_t free_bytes_ = 0;
};

}  // namespace qz::consumer
