#include "tools/capture.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "consumer/audio_reader.h"
#include "consumer/capture_control.h"
#include "consumer/frame_clock.h"
#include "consumer/header_snapshot.h"
#include "consumer/midi_reader.h"
#include "consumer/regions.h"
#include "tools/disk_room.h"
#include "tools/json_writer.h"
#include "tools/midi_journal.h"
#include "tools/region_fault.h"
#include "tools/smf_writer.h"
#include "tools/terminal.h"
#include "tools/time_anchors.h"
#include "tools/utf8_path.h"
#include "tools/wav_writer.h"
#include "platform/clock.h"
#include "platform/section.h"

namespace qz::consumer {
namespace {

constexpr std::size_t kAudioChunkFrames = 65536;
constexpr std::size_t kMidiChunkEvents = 4096;
// Each poll also times the write index for the audio clock estimate, whose
// error falls with the time between polls: half a millisecond keeps the
// device's pace to a ppm or two in ten seconds, at a cost of a few header
// reads per block.
constexpr auto kPollInterval = std::chrono::microseconds(500);
constexpr std::uint64_t kProgressEveryMs = 100;
// After capture closes, an event stamped inside the recording may still be
// on its way from another thread of the host: read MIDI this much longer.
constexpr std::uint64_t kMidiDrainMs = 50;
// How often the files are made whole on disk: a capture that is killed keeps
// all but this much of what it had read (well under a second).
constexpr std::uint64_t kSyncEveryMs = 250;
// How often a time anchor goes to the sidecar.
constexpr std::uint64_t kAnchorEveryMs = 1000;
// The WAV's start is taken from the clock estimate while frame 0 still lies
// in its window, each estimate better than the one before; after that it
// stands.
constexpr double kOriginWindowSeconds = 10.0;

// Where an owner's stream sits in the files: stream frame f of `owner` is
// file frame file_first + (f - stream_first).
struct Segment {
  std::uint64_t owner;
  std::uint64_t stream_first;
  std::uint64_t file_first;
};

struct Totals {
  std::uint64_t frames_lost = 0;
  std::uint64_t events_overwritten = 0;
  std::uint64_t slots_skipped = 0;
  std::uint64_t events_rejected = 0;  // fields no tap writes: a writer other than the plug-ins
  std::uint64_t events_outside = 0;  // of no captured stream, or past the end of the recording
  int owner_changes = 0;
};

void sleep_poll() { std::this_thread::sleep_for(kPollInterval); }

std::uint64_t ms_of(double seconds) { return static_cast<std::uint64_t>(std::llround(seconds * 1000.0)); }

class Capture {
 public:
  Capture(const CaptureOptions& options, std::FILE* messages, std::FILE* summary)
      : options_(options),
        messages_(messages),
        summary_(summary),
        regions_(OpenMode::create_or_open),
        room_(options.wav_path, options.midi_path, options.max_wav_bytes) {}

  int run();

 private:
  void error(const char* format, ...) __attribute__((format(printf, 2, 3)));
  bool wait_for_owner();
  // One turn of the loop: false when capture must stop (exit_ says why).
  bool turn(std::uint64_t now);
  bool take_audio(std::uint64_t now);
  void take_midi(std::uint64_t now);
  bool rate_is_sane(std::int64_t rate, const char* when);
  // False (exit_ set) when a file the capture writes exists and may not be
  // replaced.
  bool may_write_files();
  // Says that `path` exists and may not be replaced (exit_ set).
  void refuse_existing(const std::string& path);
  // Ends the capture for a region that another process truncated (once;
  // false, for the caller to return).
  bool region_shrunk();
  bool open_files();
  void measure_room();
  // Says why the WAV may grow no further (exit_ set).
  void out_of_room_message();
  // Brings the WAV header up to date and journals the events of the frames
  // it covers; false (exit_ set) when a file cannot be written.
  bool sync();
  // Moves the pending events that lie before `frames` to the journal.
  bool journal_events_before(std::uint64_t frames);
  // A time anchor, and the WAV's start while the estimate still sees it;
  // false (exit_ set) when the sidecar cannot be written.
  bool anchor(std::uint64_t now);
  // The WAV's bext start: file frame 0 at system time system_ns.
  void set_origin(std::int64_t frame0_system_ns);
  // The line of a terminal while waiting for an owner, redrawn each second.
  void show_waiting(std::uint64_t waited_ms);
  void show_progress(std::uint64_t now, bool final_line);
  int finish(int status);

  const CaptureOptions& options_;
  std::FILE* messages_;
  std::FILE* summary_;
  Regions regions_;
  std::optional<CaptureControl> control_;
  std::optional<AudioReader> audio_;
  std::optional<MidiReader> midi_;
  WavWriter wav_;
  DiskRoom room_;
  MidiJournal journal_;
  FrameClock clock_;
  std::int64_t poll_asked_ns_ = 0;  // when the loop asked to wake for its next poll (0: no schedule yet)
  TimeAnchors anchors_;
  std::string anchors_path_;
  bool anchors_failed_ = false;
  bool origin_final_ = false;
  bool origin_set_ = false;
  std::uint64_t last_anchor_ms_ = 0;
  std::optional<ClockEstimate> estimate_;  // the last valid one, of a stream in the files
  std::string journal_path_;
  bool journal_failed_ = false;
  std::int64_t sample_rate_ = 0;
  std::uint64_t target_frames_ = 0;  // 0: until interrupted
  std::vector<Segment> segments_;
  std::vector<SmfEvent> events_;          // of frames already in the WAV (journaled unless the journal failed)
  std::vector<SmfEvent> pending_events_;  // read, of frames not yet in the WAV
  std::set<int> ports_;
  Totals totals_;
  std::vector<audio::AudioFrame> buffer_ = std::vector<audio::AudioFrame>(kAudioChunkFrames);
  std::vector<MidiEvent> midi_buffer_ = std::vector<MidiEvent>(kMidiChunkEvents);
  std::uint64_t started_ms_ = 0;
  std::uint64_t last_audio_ms_ = 0;
  std::uint64_t last_progress_ms_ = 0;
  std::uint64_t waiting_second_shown_ = 0;
  std::uint64_t last_sync_ms_ = 0;
  bool progress_shown_ = false;
  float peak_left_ = 0;  // the largest magnitudes since the progress line was last drawn
  float peak_right_ = 0;
  float take_peak_left_ = 0;  // and of the whole take, for the last line
  float take_peak_right_ = 0;
  int exit_ = kCaptureOk;
  bool interrupted_ = false;
  bool region_lost_ = false;  // truncated under our views: touch it no more
};

void Capture::error(const char* format, ...) {
  if (progress_shown_) std::fputc('\n', messages_);
  progress_shown_ = false;
  std::fputs("qzcapture: ", messages_);
  va_list args;
  va_start(args, format);
  std::vfprintf(messages_, format, args);
  va_end(args);
  std::fputc('\n', messages_);
}

bool Capture::rate_is_sane(std::int64_t rate, const char* when) {
  if (rate >= kMinSampleRate && rate <= kMaxSampleRate) return true;
  error("bad audio region: the owner %s a sample rate of %" PRId64 " Hz, outside %" PRId64 " to %" PRId64
        " Hz; is another program writing the region?",
        when, rate, kMinSampleRate, kMaxSampleRate);
  exit_ = kCaptureBadRegion;
  return false;
}

void Capture::refuse_existing(const std::string& path) {
  if (path == journal_path_of(options_.midi_path)) {
    error("%s exists: it is the MIDI journal of a capture that was killed; run qzcapture --recover %s to keep its "
          "events, or give -y (--overwrite) to replace it",
          path.c_str(), options_.midi_path.c_str());
  } else {
    error("%s exists; give -y (--overwrite) to replace it", path.c_str());
  }
  exit_ = kCaptureFileExists;
}

bool Capture::may_write_files() {
  const std::string journal = journal_path_of(options_.midi_path);
  const std::string anchors = anchors_path_of(options_.wav_path);
  for (const std::string* path : {&options_.wav_path, &options_.midi_path, &journal, &anchors}) {
    // The name itself: a link, even one that points nowhere, is there.
    std::error_code unknown;  // a file that cannot even be looked at fails at its creation, with the reason
    const auto status = std::filesystem::symlink_status(utf8_path(*path), unknown);
    if (unknown || !std::filesystem::exists(status)) continue;
    if (std::filesystem::is_directory(status)) {
      // Not a take that -y could replace.
      error("%s is a directory; give the name of a file to write", path->c_str());
      exit_ = kCaptureFileError;
      return false;
    }
    if (options_.overwrite) continue;
    refuse_existing(*path);
    return false;
  }
  return true;
}

bool Capture::region_shrunk() {
  if (region_lost_) return false;
  region_lost_ = true;
  const char* name = !regions_.audio_section().intact()  ? audio::kSectionName
                     : !regions_.midi_section().intact() ? midi::kSectionName
                                                         : nullptr;
  const std::string which = name == nullptr ? std::string("a region")
                                            : std::string(name) + " (" + platform::section_posix_name(name) + ")";
  error("bad region: another process truncated %s while it was being read (on POSIX any process of this user can); "
        "capture stopped, the files hold the %" PRIu64 " frames before",
        which.c_str(), wav_.frames());
  exit_ = kCaptureBadRegion;
  return false;
}

bool Capture::wait_for_owner() {
  const std::uint64_t started = platform::tick_ms();
  const std::uint64_t give_up = started + ms_of(options_.owner_timeout_s);
  for (;;) {
    const std::uint64_t now = platform::tick_ms();
    AudioHeaderSnapshot h;
    if (!regions_.intact() || !survive_region_fault([&] { h = snapshot(regions_.audio()->header); })) {
      return region_shrunk();
    }
    // A live owner stores its sample rate before each heartbeat, so the rate
    // beside a live heartbeat is that owner's.
    if (h.owner_token != 0 && audio::as_signed(now - h.heartbeat) < audio::kStaleMs) {
      if (progress_shown_) {
        show_waiting(now - started);
        std::fputc('\n', messages_);  // how long it waited stays on screen
        progress_shown_ = false;
      }
      if (!rate_is_sane(h.sample_rate, "reports")) return false;
      sample_rate_ = h.sample_rate;
      return true;
    }
    if (interrupted() || audio::as_signed(now - give_up) >= 0) return false;
    show_waiting(now - started);
    sleep_poll();
  }
}

void Capture::show_waiting(std::uint64_t waited_ms) {
  const std::uint64_t second = waited_ms / 1000;
  if (!options_.progress || (progress_shown_ && second == waiting_second_shown_)) return;
  waiting_second_shown_ = second;
  std::fprintf(messages_, "\rwaiting for a qzmain~ owner ... %" PRIu64 "s (giving up after %gs) ", second,
               options_.owner_timeout_s);
  std::fflush(messages_);
  progress_shown_ = true;
}

bool Capture::take_audio(std::uint64_t now) {
  AudioRead read;
  // Each poll is also an observation of the audio clock, whatever it found.
  if (!survive_region_fault([&] {
        read = audio_->read(buffer_, now);
        observe_region(clock_, *regions_.audio(), poll_asked_ns_);
      })) {
    return region_shrunk();
  }
  if (read.region_invalid) {
    // Counted as lost, such a jump would be written out as silence until
    // the disk is full.
    error("bad audio region: its write index moved further than the owner's %" PRId64
          " Hz allows in the time since the last read; is another program writing the region? capture stopped, the "
          "files hold the %" PRIu64 " frames before",
          sample_rate_, wav_.frames());
    exit_ = kCaptureBadRegion;
    return false;
  }
  std::string why;
  if (read.owner_changed) {
    ++totals_.owner_changes;
    if (read.owner != 0) {
      // The new stream follows on at the end of what the files hold.
      segments_.push_back({read.owner, 0, wav_.frames()});
      if (progress_shown_) std::fputc('\n', messages_);
      progress_shown_ = false;
      std::fprintf(messages_, "qzcapture: the audio owner changed to 0x%016" PRIX64 "; recording its stream on\n",
                   read.owner);
    }
    return true;
  }
  if (read.frames == 0 && read.lost == 0) return true;
  if (segments_.empty() || segments_.back().owner != read.owner) return true;  // not a stream we follow
  last_audio_ms_ = now;
  std::uint64_t lost = read.lost;
  std::uint64_t frames = read.frames;
  if (target_frames_ != 0) {
    const std::uint64_t room = target_frames_ - wav_.frames();
    lost = std::min(lost, room);
    frames = std::min(frames, room - lost);
  }
  if (lost + frames > room_.frames_left(wav_.frames())) measure_room();
  const std::uint64_t room = room_.frames_left(wav_.frames());
  const bool out_of_room = lost + frames > room;
  if (out_of_room) {
    lost = std::min(lost, room);
    frames = std::min(frames, room - lost);
  }
  totals_.frames_lost += lost;
  const auto written = std::span(buffer_).first(static_cast<std::size_t>(frames));
  if (!wav_.write_silence(lost, &why) || !wav_.write(written, &why)) {
    error("cannot write the audio file: %s", why.c_str());
    exit_ = kCaptureFileError;
    return false;
  }
  if (!origin_set_ && wav_.frames() > 0) {
    // Until the estimate is valid: the frames in the file came at the
    // nominal rate up to now.
    set_origin(platform::monotonic_ns() -
               static_cast<std::int64_t>(static_cast<double>(wav_.frames()) * 1e9 / static_cast<double>(sample_rate_)));
  }
  if (options_.progress) {
    for (const audio::AudioFrame& f : written) {
      peak_left_ = std::max(peak_left_, std::fabs(f.left));
      peak_right_ = std::max(peak_right_, std::fabs(f.right));
    }
  }
  if (out_of_room) {
    out_of_room_message();
    return false;
  }
  return true;
}

void Capture::take_midi(std::uint64_t now) {
  for (;;) {
    MidiRead read;
    if (region_lost_ || !survive_region_fault([&] { read = midi_->read(midi_buffer_, now); })) {
      region_shrunk();
      return;
    }
    totals_.events_overwritten += read.overwritten;
    totals_.slots_skipped += read.skipped;
    totals_.events_rejected += read.rejected;
    for (std::size_t i = 0; i < read.events; ++i) {
      const MidiEvent& e = midi_buffer_[i];
      // The latest segment of that owner that began at or before the event.
      const Segment* segment = nullptr;
      for (auto it = segments_.rbegin(); it != segments_.rend(); ++it) {
        if (it->owner == e.owner && it->stream_first <= e.position) {
          segment = &*it;
          break;
        }
      }
      if (segment == nullptr) {
        ++totals_.events_outside;
        continue;
      }
      const std::uint64_t frame = segment->file_first + (e.position - segment->stream_first);
      pending_events_.push_back({frame, e.port, e.status, e.data1, e.data2});
    }
    if (read.events < midi_buffer_.size()) return;
  }
}

// A peak as the progress line shows it: dBFS to a tenth, with a clip mark at
// full scale or above (a float WAV keeps such samples, a player clips them).
std::string peak_text(float peak) {
  char text[32];
  if (!(peak > 0)) return "  -inf dBFS     ";
  std::snprintf(text, sizeof(text), "%+6.1f dBFS%s", 20.0 * std::log10(static_cast<double>(peak)),
                peak >= 1.0F ? " CLIP" : "     ");
  return text;
}

void Capture::show_progress(std::uint64_t now, bool final_line) {
  if (!options_.progress) return;
  if (!final_line && now - last_progress_ms_ < kProgressEveryMs) return;
  last_progress_ms_ = now;
  const auto rate = static_cast<double>(sample_rate_);
  const double seconds = static_cast<double>(wav_.frames()) / rate;
  char done[48] = "";
  if (target_frames_ != 0) {
    const std::uint64_t left = target_frames_ - std::min(target_frames_, wav_.frames());
    std::snprintf(done, sizeof(done), "  %3d%%  %.1f s left",
                  static_cast<int>(wav_.frames() * 100 / target_frames_), static_cast<double>(left) / rate);
  }
  char lost[128] = "nothing lost";
  if (totals_.frames_lost != 0 || totals_.events_overwritten != 0 || totals_.slots_skipped != 0 ||
      totals_.events_rejected != 0) {
    std::snprintf(lost, sizeof(lost), "lost %" PRIu64 " frames, %" PRIu64 " events, %" PRIu64 " slots, %" PRIu64
                  " refused",
                  totals_.frames_lost, totals_.events_overwritten, totals_.slots_skipped, totals_.events_rejected);
  }
  take_peak_left_ = std::max(take_peak_left_, peak_left_);
  take_peak_right_ = std::max(take_peak_right_, peak_right_);
  std::fprintf(messages_, "\r%7.2f s%s  %" PRId64 " Hz  L %s  R %s  %zu events  %s ", seconds, done, sample_rate_,
               peak_text(final_line ? take_peak_left_ : peak_left_).c_str(),
               peak_text(final_line ? take_peak_right_ : peak_right_).c_str(), events_.size() + pending_events_.size(),
               lost);
  peak_left_ = 0;
  peak_right_ = 0;
  if (final_line) std::fputc('\n', messages_);
  std::fflush(messages_);
  progress_shown_ = !final_line;
}

bool Capture::journal_events_before(std::uint64_t frames) {
  std::vector<SmfEvent> inside;
  std::vector<SmfEvent> later;
  for (const SmfEvent& e : pending_events_) (e.frame < frames ? inside : later).push_back(e);
  std::string why;
  const bool journaled = journal_.append(inside, &why);
  // Every event read stays in memory for the MIDI file, journaled or not.
  events_.insert(events_.end(), inside.begin(), inside.end());
  pending_events_ = std::move(later);
  if (!journaled && !journal_failed_) {
    error("cannot write the MIDI journal: %s", why.c_str());
    journal_failed_ = true;
    exit_ = kCaptureFileError;
  }
  return journaled;
}

void Capture::set_origin(std::int64_t frame0_system_ns) {
  const std::int64_t wall = frame0_system_ns + wall_minus_system_ns();
  const std::int64_t seconds = wall >= 0 ? wall / 1'000'000'000 : (wall + 1) / 1'000'000'000 - 1;
  WavOrigin origin = wav_origin_at(seconds, wall - seconds * 1'000'000'000, sample_rate_);
  origin.description = "Quazelle capture; frame 0 at " + utc_text(wall);
  origin.originator = "qzcapture";
  wav_.set_origin(origin);
  origin_set_ = true;
}

bool Capture::anchor(std::uint64_t now) {
  if (now - last_anchor_ms_ < kAnchorEveryMs) return true;
  const ClockEstimate e = clock_.estimate();
  const Segment& segment = segments_.back();
  if (!e.valid || e.owner != segment.owner || e.anchor_frame < segment.stream_first) return true;
  last_anchor_ms_ = now;
  estimate_ = e;
  const std::uint64_t file_frame = segment.file_first + (e.anchor_frame - segment.stream_first);
  if (!origin_final_ && segments_.size() == 1) {
    set_origin(time_of_frame(e, segment.stream_first));
    origin_final_ = static_cast<double>(e.anchor_frame - segment.stream_first) >
                    kOriginWindowSeconds * static_cast<double>(sample_rate_);
  }
  std::string why;
  if (anchors_failed_ || anchors_.append(file_frame, e.anchor_ns, e, &why)) return true;
  error("cannot write the time anchors: %s", why.c_str());
  anchors_failed_ = true;
  exit_ = kCaptureFileError;
  return false;
}

bool Capture::sync() {
  std::string why;
  // Audio first: the journal then holds only events of frames in the file.
  if (!wav_.update_header(&why)) {
    error("cannot write the audio file: %s", why.c_str());
    exit_ = kCaptureFileError;
    return false;
  }
  measure_room();
  return journal_events_before(wav_.frames_written());
}

void Capture::measure_room() {
  room_.measure(wav_.frames(), (wav_.frames() - wav_.frames_written()) * sizeof(audio::AudioFrame),
                events_.size() + pending_events_.size());
}

// A size in bytes as people read it: "16.0 MiB".
std::string size_text(std::uint64_t bytes) {
  static const char* const kUnits[] = {"bytes", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  auto value = static_cast<double>(bytes);
  std::size_t unit = 0;
  while (value >= 1024.0 && unit + 1 < std::size(kUnits)) {
    value /= 1024.0;
    ++unit;
  }
  char text[48];
  if (unit == 0) {
    std::snprintf(text, sizeof text, "%" PRIu64 " bytes", bytes);
  } else {
    std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  }
  return text;
}

void Capture::out_of_room_message() {
  const double seconds = static_cast<double>(wav_.frames()) / static_cast<double>(sample_rate_);
  if (room_.limit() == DiskRoom::Limit::kMaxSize) {
    error("%s has reached the largest size --max-size allows (%s): capture stopped; the files hold the first %" PRIu64
          " frames (%.3f s)",
          options_.wav_path.c_str(), size_text(options_.max_wav_bytes).c_str(), wav_.frames(), seconds);
  } else {
    error("capture stopped before the disk of %s is full: %s free, and qzcapture leaves %s and room for the MIDI "
          "file; the files hold the first %" PRIu64 " frames (%.3f s)",
          room_.limiting_path().c_str(), size_text(room_.free_bytes()).c_str(),
          size_text(DiskRoom::kKeepFreeBytes).c_str(), wav_.frames(), seconds);
  }
  exit_ = kCaptureFileError;
}

bool Capture::turn(std::uint64_t now) {
  AudioHeaderSnapshot h;
  if (!regions_.intact() || !survive_region_fault([&] { h = snapshot(regions_.audio()->header); })) {
    return region_shrunk();
  }
  if (h.owner_token != 0 && h.sample_rate != sample_rate_ && h.sample_rate != 0) {
    if (!rate_is_sane(h.sample_rate, "now reports")) return false;
    error("the sample rate changed from %" PRId64 " Hz to %" PRId64 " Hz mid-capture; the files hold the %" PRIu64
          " frames before the change",
          sample_rate_, h.sample_rate, wav_.frames());
    exit_ = kCaptureRateChanged;
    return false;
  }
  if (!survive_region_fault([&] { control_->keep_open(now); })) return region_shrunk();
  if (!take_audio(now)) return false;
  take_midi(now);
  if (region_lost_) return false;
  show_progress(now, false);
  if (!anchor(now)) return false;
  if (now - last_sync_ms_ >= kSyncEveryMs) {
    last_sync_ms_ = now;
    if (!sync()) return false;
  }
  if (target_frames_ != 0 && wav_.frames() >= target_frames_) return false;
  if (interrupted()) {
    interrupted_ = true;
    return false;
  }
  const std::int64_t silent_ms = audio::as_signed(now - last_audio_ms_);
  if (silent_ms >= static_cast<std::int64_t>(ms_of(options_.audio_timeout_s))) {
    const std::int64_t heartbeat_age = audio::as_signed(now - h.heartbeat);
    if (h.owner_token == 0) {
      error("no audio arrived for %.1f s: the audio tap has gone", options_.audio_timeout_s);
    } else if (heartbeat_age >= audio::kStaleMs) {
      // An owner that ends without releasing the region leaves its token.
      error("no audio arrived for %.1f s: the audio tap stopped without releasing the region (no heartbeat for %.1f "
            "s; did its process die?)",
            options_.audio_timeout_s, static_cast<double>(heartbeat_age) / 1000.0);
    } else {
      error("no audio arrived for %.1f s: the audio tap is not processing (is the signal chain running?)",
            options_.audio_timeout_s);
    }
    exit_ = kCaptureNoAudio;
    return false;
  }
  return true;
}

int Capture::finish(int status) {
  // A truncated region is left alone: its header may be gone.
  if (!region_lost_ && (!regions_.intact() || !survive_region_fault([&] { control_->close(); }))) {
    region_shrunk();
    status = exit_;
  }
  // Events stamped inside the recording may still be in flight.
  const std::uint64_t drain_end = platform::tick_ms() + kMidiDrainMs;
  while (!region_lost_ && audio::as_signed(platform::tick_ms() - drain_end) < 0) {
    take_midi(platform::tick_ms());
    sleep_poll();
  }
  show_progress(platform::tick_ms(), true);

  std::string why;
  bool files_ok = !anchors_failed_;
  anchors_.close();
  if (!wav_.close(&why)) {
    error("cannot write the audio file: %s", why.c_str());
    files_ok = false;
  }
  // Events past the last frame in the file lie outside the recording.
  const bool journaled = journal_events_before(wav_.frames());
  totals_.events_outside += pending_events_.size();
  pending_events_.clear();
  for (const SmfEvent& e : events_) ports_.insert(e.port);
  if (write_smf(options_.midi_path, events_, sample_rate_, &why)) {
    journal_.close(true);
  } else {
    journal_.close(false);
    error("cannot write the MIDI file: %s; the events %s in %s: run qzcapture --recover %s when there is room",
          why.c_str(), journaled ? "are kept" : "read until then are kept", journal_path_.c_str(),
          options_.midi_path.c_str());
    files_ok = false;
  }
  if (!files_ok) status = kCaptureFileError;

  const std::vector<SmfEvent>& kept = events_;
  const double seconds = static_cast<double>(wav_.frames()) / static_cast<double>(sample_rate_);
  std::string ports;
  for (int p : ports_) ports += (ports.empty() ? "" : ",") + std::to_string(p);
  if (options_.json) {
    JsonWriter json;
    json.begin_object()
        .field("status", status)
        .field("interrupted", interrupted_)
        .field("seconds", seconds, 6)
        .field("frames", wav_.frames())
        .field("sample_rate", sample_rate_)
        .field("frames_lost", totals_.frames_lost)
        .field("events", kept.size())
        .field("events_overwritten", totals_.events_overwritten)
        .field("slots_skipped", totals_.slots_skipped)
        .field("events_rejected", totals_.events_rejected)
        .field("events_outside", totals_.events_outside)
        .field("owner_changes", totals_.owner_changes)
        .key("ports")
        .begin_array();
    for (int p : ports_) json.number(p);
    json.end_array();
    // The audio device's clock against the system's, as last measured.
    if (estimate_) {
      json.field("ppm", estimate_->ppm, 3).field("ppm_uncertainty", estimate_->ppm_uncertainty, 3);
    } else {
      json.key("ppm").null().key("ppm_uncertainty").null();
    }
    json.path_field("wav", options_.wav_path)
        .path_field("midi", options_.midi_path)
        .path_field("anchors", anchors_path_)
        .end_object();
    std::fprintf(summary_, "%s\n", json.text().c_str());
  } else {
    std::fprintf(summary_, "captured %.3f s%s: %" PRIu64 " frames at %" PRId64 " Hz -> %s\n", seconds,
                 interrupted_ ? " (interrupted)" : "", wav_.frames(), sample_rate_, options_.wav_path.c_str());
    std::fprintf(summary_, "MIDI: %zu events%s%s -> %s\n", kept.size(), ports.empty() ? "" : " on ports ",
                 ports.c_str(), options_.midi_path.c_str());
    std::fprintf(summary_,
                 "lost: %" PRIu64 " frames (written as silence), %" PRIu64 " events overwritten, %" PRIu64
                 " slots skipped while being written, %" PRIu64 " events refused (fields no tap writes)\n",
                 totals_.frames_lost, totals_.events_overwritten, totals_.slots_skipped, totals_.events_rejected);
    if (estimate_) {
      std::fprintf(summary_, "clock: the audio device runs %+.1f ppm (+/- %.1f) against the system clock; anchors -> %s\n",
                   estimate_->ppm, estimate_->ppm_uncertainty, anchors_path_.c_str());
    }
    if (totals_.owner_changes != 0 || totals_.events_outside != 0) {
      std::fprintf(summary_, "owner changes: %d; events outside the recording: %" PRIu64 "\n", totals_.owner_changes,
                   totals_.events_outside);
    }
  }
  std::fflush(summary_);
  return status;
}

bool Capture::open_files() {
  // Every file is made before capture starts, so that an unwritable path
  // fails at once rather than after the recording. The MIDI file starts as a
  // valid file of no events; the journal beside it grows while recording.
  // Each is made by an exclusive create: a name taken since the check (by
  // a second capture on the same names) is refused as the check refuses it.
  const FileCreation creation = options_.overwrite ? FileCreation::kReplace : FileCreation::kNew;
  std::string why;
  bool taken = false;
  const auto refused = [&](const std::string& path, const char* what) {
    if (taken && creation == FileCreation::kNew) {
      refuse_existing(path);
    } else {
      error("cannot write the %s: %s", what, why.c_str());
      exit_ = kCaptureFileError;
    }
  };
  if (!wav_.open(options_.wav_path, sample_rate_, &why, creation, &taken)) {
    refused(options_.wav_path, "audio file");
    return false;
  }
  journal_path_ = journal_path_of(options_.midi_path);
  anchors_path_ = anchors_path_of(options_.wav_path);
  const bool midi_made = create_smf(options_.midi_path, {}, sample_rate_, creation, &why, &taken);
  const bool journal_made = midi_made && journal_.open(journal_path_, sample_rate_, &why, creation, &taken);
  if (journal_made && anchors_.open(anchors_path_, sample_rate_, &why, creation, &taken)) {
    measure_room();
    return true;
  }
  if (!midi_made) {
    refused(options_.midi_path, "MIDI file");
  } else if (!journal_made) {
    refused(journal_path_, "MIDI journal");
  } else {
    refused(anchors_path_, "time anchors");
  }
  // Nothing is left of a capture that never began: of the files it made.
  if (journal_made) journal_.close(true);  // and removed
  if (midi_made) remove_made_file(options_.midi_path);
  wav_.close(nullptr);
  remove_made_file(options_.wav_path);
  return false;
}

int Capture::run() {
  if (!may_write_files()) return exit_;
  if (!regions_.ok()) {
    error("cannot open the bridge regions: %s",
          (!regions_.audio_section().ok() ? regions_.audio_section() : regions_.midi_section()).error().c_str());
    return kCaptureNoRegions;
  }
  catch_interrupt();
  if (!wait_for_owner()) {
    if (exit_ != kCaptureOk) return exit_;
    if (interrupted()) {
      error("interrupted while waiting for an audio owner; nothing was recorded");
      return kCaptureNoOwner;
    }
    error("no audio owner appeared within %.1f s: is a patch with qzmain~ running with audio on?",
          options_.owner_timeout_s);
    return kCaptureNoOwner;
  }
  // Again, as a file may have come while it waited.
  if (!may_write_files()) return exit_;
  if (!open_files()) return exit_;
  if (options_.seconds > 0) {
    target_frames_ = static_cast<std::uint64_t>(std::llround(options_.seconds * static_cast<double>(sample_rate_)));
  }

  control_.emplace(*regions_.audio(), *regions_.midi());
  audio_.emplace(*regions_.audio());
  midi_.emplace(*regions_.midi());
  // Positions first, then open: everything written after opening is new.
  audio_->start(platform::tick_ms());
  midi_->start();
  segments_.push_back({audio_->owner(), audio_->position(), 0});
  started_ms_ = platform::tick_ms();
  last_audio_ms_ = started_ms_;
  last_sync_ms_ = started_ms_;
  control_->keep_open(started_ms_);
  // The clock tells the polls that came off this schedule (held up by
  // the writer) from the others.
  while (turn(platform::tick_ms())) {
    poll_asked_ns_ = platform::monotonic_ns() + std::chrono::nanoseconds(kPollInterval).count();
    sleep_poll();
  }
  return finish(exit_);
}

}  // namespace

int run_capture(const CaptureOptions& options, std::FILE* messages, std::FILE* summary) {
  Capture capture(options, messages, summary);
  return capture.run();
}

}  // namespace qz::consumer
