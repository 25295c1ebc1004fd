// The reader thread's turn: reads both regions as a capturing consumer does
// (capture kept open, owner followed, the audio clock estimated from every
// poll) and feeds the bridge. It decides when a stream starts and ends:
//
// - a stream starts with the first frames of an owner at a sample rate of
//   kMinRate to kMaxRate Hz;
// - it starts again when the owner changes, when the rate changes, and when
//   the reader lost frames to the ring (a lap: what follows does not follow
//   on);
// - it ends when the owner releases the region, and when no frame has come
//   for kStallMs (the producer stopped, its process died, or capture was
//   closed under us): the outputs play silence until frames come again;
// - it ends when the audio region's write index moves further than any
//   owner writes (a damaged region, or another program writing it): the
//   reader would stand there for good, so it is started again at the index
//   as it now stands, and a stream starts afresh with the frames that follow.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <vector>

#include "consumer/audio_reader.h"
#include "consumer/capture_control.h"
#include "consumer/frame_clock.h"
#include "consumer/midi_reader.h"
#include "consumer/regions.h"
#include "jack/bridge.h"

namespace qz::jack {

struct ReaderCounts {
  std::uint64_t owner_changes = 0;
  std::uint64_t laps = 0;          // streams started again for frames lost to the ring
  std::uint64_t frames_lost = 0;
  std::uint64_t stalls = 0;        // streams ended for want of frames
  std::uint64_t bad_rates = 0;     // streams refused for a sample rate outside the range
  std::uint64_t bad_regions = 0;   // write indexes no owner can have written, followed on from
  std::uint64_t midi_events = 0;   // handed to the bridge
};

class StreamReader {
 public:
  static constexpr std::int64_t kMinRate = 8000;
  static constexpr std::int64_t kMaxRate = 768000;
  static constexpr std::int64_t kStallMs = 100;
  // The clock estimate is a fit over its whole window: computed this often,
  // not at every poll.
  static constexpr std::int64_t kEstimateEveryNs = 20'000'000;
  static constexpr std::int64_t kPortCheckEveryMs = 100;

  // make_port(p) makes the MIDI output of qzmidi port p; it is called once
  // per port, the first time the port has a live tap.
  StreamReader(consumer::Regions& regions, Bridge& bridge, std::function<bool(int)> make_port, std::uint64_t now_ms);

  // One poll. False when a region was truncated by another process (the
  // reader can go no further). asked_ns: when the caller's loop asked to
  // wake for it (0: no schedule), which tells the clock the polls a busy
  // writer held up.
  bool turn(std::int64_t now_ns, std::uint64_t now_ms, std::int64_t asked_ns = 0);
  // Closes capture if it is still ours.
  void close() { capture_.close(); }

  const ReaderCounts& counts() const { return counts_; }
  const std::set<int>& ports() const { return ports_; }
  std::uint64_t owner() const { return owner_; }
  std::int64_t sample_rate() const { return rate_; }

 private:
  void start(std::uint64_t owner, std::int64_t rate, std::int64_t now_ns);
  void stop();

  consumer::Regions& regions_;
  Bridge& bridge_;
  std::function<bool(int)> make_port_;
  consumer::CaptureControl capture_;
  consumer::AudioReader audio_;
  consumer::MidiReader midi_;
  consumer::FrameClock clock_;
  std::vector<audio::AudioFrame> frames_;
  std::vector<consumer::MidiEvent> events_;
  ReaderCounts counts_;
  std::set<int> ports_;
  bool streaming_ = false;
  bool refused_ = false;  // the owner's stream at rate_ was refused
  std::uint64_t owner_ = 0;
  std::int64_t rate_ = 0;
  std::uint64_t last_frames_ms_ = 0;
  std::int64_t next_estimate_ns_ = 0;
  std::uint64_t next_port_check_ms_ = 0;
};

}  // namespace qz::jack
