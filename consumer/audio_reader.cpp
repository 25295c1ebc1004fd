#include "consumer/audio_reader.h"

#include <algorithm>
#include <atomic>

namespace qz::consumer {
namespace {

// First frame that is surely intact once the writer has published
// write_index: anything older may be under the next block's overwrite.
std::uint64_t oldest_intact(std::uint64_t write_index) {
  return write_index > kSafeLagFrames ? write_index - kSafeLagFrames : 0;
}

audio::AudioFrame load_frame(const audio::AudioFrame& slot) {
  // The owner stores into the slot while we may read it (the next lap):
  // relaxed atomic loads keep that a race the protocol resolves, not a data
  // race. The seq_cst load of write_index before the copy made every frame
  // below it visible.
  auto& frame = const_cast<audio::AudioFrame&>(slot);
  return {std::atomic_ref<float>(frame.left).load(std::memory_order_relaxed),
          std::atomic_ref<float>(frame.right).load(std::memory_order_relaxed)};
}

}  // namespace

template <typename Steps>
void AudioReader::read_owner_and_index(std::uint64_t& owner, std::uint64_t& write_index) const {
  const auto& h = region_.header;
  owner = h.owner_token.load();
  Steps::before(ReadStep::kAudioOwnerLoaded);
  write_index = h.write_index.load();
  // A claim changes the token first and then resets write index: a pair read
  // across it would pair the new token with the old stream's index. Read
  // until the token stands still around the index.
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::uint64_t again = h.owner_token.load();
    if (again == owner) return;
    owner = again;
    Steps::before(ReadStep::kAudioOwnerLoaded);
    write_index = h.write_index.load();
  }
}

void AudioReader::start() { read_owner_and_index<SilentReadSteps>(owner_, position_); }

template <typename Steps>
AudioRead AudioReader::read(std::span<audio::AudioFrame> out) {
  AudioRead result;
  std::uint64_t owner = 0;
  std::uint64_t w = 0;
  read_owner_and_index<Steps>(owner, w);

  // A release clears the token but keeps write index: the frames the owner
  // wrote before it went are final, and intact until the next claim. Read
  // them out under the old owner; the change is reported once they are.
  const bool released = owner == 0 && owner_ != 0 && w >= position_;
  if (released && w == position_) {
    owner_ = 0;
    result.owner_changed = true;
    return result;
  }
  if (!released && (owner != owner_ || w < position_)) {
    owner_ = owner;
    // Without an owner nothing is streaming; a new owner's stream starts at 0.
    position_ = owner == 0 ? w : 0;
    result.owner_changed = true;
    result.owner = owner;
    return result;
  }
  if (owner_ == 0) {
    position_ = w;
    return result;
  }
  result.owner = owner_;

  // Frames already out of reach are lost before copying anything.
  const std::uint64_t reachable = oldest_intact(w);
  if (position_ < reachable) {
    result.lost = reachable - position_;
    position_ = reachable;
  }
  const std::uint64_t count = std::min<std::uint64_t>(w - position_, out.size());
  for (std::uint64_t k = 0; k < count; ++k) out[k] = load_frame(region_.ring[(position_ + k) & audio::kRingMask]);

  Steps::before(ReadStep::kAudioCopied);
  std::uint64_t owner_after = 0;
  std::uint64_t w_after = 0;
  read_owner_and_index<Steps>(owner_after, w_after);
  // A release during the copy overwrites nothing; a claim starts a new
  // stream that writes from slot 0 on, and then none of the copied frames can
  // be trusted.
  if ((owner_after != owner && owner_after != 0) || w_after < w) {
    owner_ = owner_after;
    position_ = owner_after == 0 ? w_after : 0;
    result.lost += count;
    result.owner_changed = true;
    result.owner = owner_after;
    return result;
  }

  // Copied frames the writer may have reached meanwhile are dropped from the
  // front; the rest move to the start of out.
  const std::uint64_t intact = oldest_intact(w_after);
  const std::uint64_t dropped = intact > position_ ? std::min(intact - position_, count) : 0;
  if (dropped != 0) {
    std::copy(out.begin() + static_cast<std::ptrdiff_t>(dropped), out.begin() + static_cast<std::ptrdiff_t>(count),
              out.begin());
  }
  result.lost += dropped;
  result.first_frame = position_ + dropped;
  result.frames = static_cast<std::size_t>(count - dropped);
  position_ += count;
  return result;
}

template AudioRead AudioReader::read<SilentReadSteps>(std::span<audio::AudioFrame>);
template AudioRead AudioReader::read<HookedReadSteps>(std::span<audio::AudioFrame>);

}  // namespace qz::consumer
