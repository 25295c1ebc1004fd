/*
 * Turns the user's size limit and the free disk space into one number, the frame count the WAV may
 * reach. measure() starts from no limit and lets each bound lower it, remembering which one won;
 * frames_left() only subtracts, so its answer is as old as the last measure(). A disk whose free
 * space is unknown sets no bound.
 */
#include "tools/disk_room.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include "bridge/audio_region.h"
#include "tools/utf8_path.h"
#include "tools/wav_writer.h"

namespace qz::consumer {
namespace {

constexpr std::uint64_t kFrameBytes = sizeof(audio::AudioFrame);

// What may still be written on the disk of `path`'s folder; none when the
// system does not say.
std::optional<std::uint64_t> available_beside(const std::string& path) {
  std::filesystem::path folder = utf8_path(path).parent_path();
  // A bare file name has an empty parent, and space() needs a folder that exists.
  if (folder.empty()) folder = ".";
  std::error_code unknown;
  const std::filesystem::space_info space = std::filesystem::space(folder, unknown);
  if (unknown || space.available == static_cast<std::uintmax_t>(-1)) return std::nullopt;
  return static_cast<std::uint64_t>(space.available);
}

}  // namespace

DiskRoom::DiskRoom(std::string wav_path, std::string midi_path, std::uint64_t max_wav_bytes)
    : wav_path_(std::move(wav_path)), midi_path_(std::move(midi_path)), max_wav_bytes_(max_wav_bytes) {}

void DiskRoom::measure(std::uint64_t frames, std::uint64_t unwritten_bytes, std::uint64_t events) {
  last_frame_ = UINT64_MAX;
  limit_ = Limit::kNone;
  const auto bound = [&](std::uint64_t last_frame, Limit limit, std::uint64_t free) {
    // On a tie the earlier bound stays, so the size limit is named before a disk.
    if (last_frame >= last_frame_) return;
    last_frame_ = last_frame;
    limit_ = limit;
    free_bytes_ = free;
  };
  if (max_wav_bytes_ != 0) {
    const std::uint64_t data = max_wav_bytes_ - std::min(max_wav_bytes_, WavWriter::kDataOffset);
    bound(data / kFrameBytes, Limit::kMaxSize, 0);
  }
  const std::uint64_t reserve = kKeepFreeBytes + kMidiBytesPerEvent * events;
  if (const auto free = available_beside(wav_path_)) {
    // Unwritten frames are already counted in `frames` but will still use up free space, hence the
    // subtraction. With 20000000 bytes free, 1000 events and nothing unwritten, the reserve is
    // 16785216 and 3214784 bytes are spare.
    const std::uint64_t spare = *free - std::min(*free, reserve + unwritten_bytes);
    bound(frames + spare / kFrameBytes, Limit::kWavDisk, *free);
  }
  // The journal and the MIDI file grow on theirs (the same disk, mostly).
  if (const auto free = available_beside(midi_path_); free && *free < reserve) bound(frames, Limit::kMidiDisk, *free);
}

std::uint64_t DiskRoom::frames_left(std::uint64_t frames) const {
  // The min gives 0, not a wrapped huge count, when a new measure puts the limit below what is
  // already accepted.
  return last_frame_ - std::min(last_frame_, frames);
}

}  // namespace qz::consumer
