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

// The rate that bounds an owner's pace: its own, or the fastest any owner
// runs at when the header's is none an owner writes.
std::int64_t pace_rate(std::int64_t rate) { return rate >= 1 && rate <= kMaxSampleRate ? rate : kMaxSampleRate; }

}  // namespace

template <typename Steps>
void AudioReader::read_owner_and_index(std::uint64_t& owner, std::uint64_t& write_index) const {
  const auto& h = region_->header;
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

void AudioReader::start(std::uint64_t now_ms) {
  read_owner_and_index<SilentReadSteps>(owner_, position_);
  paced_ = true;
  paced_index_ = position_;
  paced_ms_ = now_ms;
  paced_rate_ = audio::as_signed(region_->header.sample_rate.load());
}

bool AudioReader::within_pace(std::uint64_t index, std::int64_t rate, std::uint64_t now_ms) const {
  if (!paced_ || index <= paced_index_) return true;
  const std::uint64_t advance = index - paced_index_;
  if (advance <= audio::kRingFrames) return true;
  // In floating point: the product of an hour's milliseconds and a rate is
  // far from the bound, and an exact figure is not needed beside a ring.
  const std::int64_t elapsed_ms = std::max<std::int64_t>(audio::as_signed(now_ms - paced_ms_), 0);
  const auto fastest = static_cast<double>(std::max(pace_rate(paced_rate_), pace_rate(rate)));
  return static_cast<double>(advance - audio::kRingFrames) <= fastest * static_cast<double>(elapsed_ms) / 1000.0;
}

template <typename Steps>
AudioRead AudioReader::read(std::span<audio::AudioFrame> out, std::uint64_t now_ms, Published published) {
  AudioRead result;
  std::uint64_t owner = 0;
  std::uint64_t w = 0;
  read_owner_and_index<Steps>(owner, w);
  const auto rate = audio::as_signed(region_->header.sample_rate.load());
  // The next read's pace is judged from this read's index and tick.
  const auto paced_at = [&](std::uint64_t index) {
    if (!paced_) return;
    paced_index_ = index;
    paced_ms_ = now_ms;
    paced_rate_ = rate;
  };
  // Follows `token`, seen beside index `seen`. Without an owner nothing is
  // streaming: the position waits at the index. A new owner's stream starts
  // at 0; it was claimed after the last read, whose tick therefore still
  // bounds its pace.
  const auto follow = [&](std::uint64_t token, std::uint64_t seen) {
    owner_ = token;
    if (token == 0) {
      position_ = seen;
      paced_at(seen);
      return;
    }
    position_ = 0;
    paced_index_ = 0;
    claim_index_ = seen;
    claim_ms_ = now_ms;
  };

  // A release clears the token but keeps write index: the frames the owner
  // wrote before it went are final, and intact until the next claim. Read
  // them out under the old owner; the change is reported once they are.
  const bool released = owner == 0 && owner_ != 0 && w >= position_;
  if (released && w == position_) {
    owner_ = 0;
    paced_at(w);
    result.owner_changed = true;
    return result;
  }
  if (!released && (owner != owner_ || w < position_)) {
    follow(owner, w);
    result.owner_changed = true;
    result.owner = owner;
    return result;
  }
  if (owner_ == 0) {
    position_ = w;
    paced_at(w);
    return result;
  }
  if (!within_pace(w, rate, now_ms)) {
    // Just after a new token, its claimer may not have reset the index yet:
    // while the index stands where it stood beside the token, the claim is
    // taken as under way. A claimer resets it right after the token, so
    // one that has not within kStaleMs is no claimer.
    if (position_ == 0 && w == claim_index_ && audio::as_signed(now_ms - claim_ms_) < audio::kStaleMs) {
      result.owner = owner_;
      return result;
    }
    result.region_invalid = true;
    return result;
  }
  result.owner = owner_;

  // Frames already out of reach are lost before copying anything.
  std::uint64_t position = position_;
  const std::uint64_t reachable = oldest_intact(w);
  if (position < reachable) {
    result.lost = reachable - position;
    position = reachable;
  }
  if (published == Published::lost) {
    result.lost += w - position;
    position = w;
  }
  const std::uint64_t count = std::min<std::uint64_t>(w - position, out.size());
  for (std::uint64_t k = 0; k < count; ++k) out[k] = load_frame(region_->ring[(position + k) & audio::kRingMask]);

  Steps::before(ReadStep::kAudioCopied);
  std::uint64_t owner_after = 0;
  std::uint64_t w_after = 0;
  read_owner_and_index<Steps>(owner_after, w_after);
  // A release during the copy overwrites nothing; a claim starts a new
  // stream that writes from slot 0 on, and then none of the copied frames can
  // be trusted.
  if ((owner_after != owner && owner_after != 0) || w_after < w) {
    follow(owner_after, w_after);
    // A claim came after this read's first look, which came after now_ms.
    if (owner_after != 0 && paced_) paced_ms_ = now_ms;
    result.lost += count;
    result.owner_changed = true;
    result.owner = owner_after;
    return result;
  }
  if (!within_pace(w_after, rate, now_ms)) {
    result = AudioRead{};
    result.region_invalid = true;
    return result;
  }

  // Copied frames the writer may have reached meanwhile are dropped from the
  // front; the rest move to the start of out.
  const std::uint64_t intact = oldest_intact(w_after);
  const std::uint64_t dropped = intact > position ? std::min(intact - position, count) : 0;
  if (dropped != 0) {
    std::copy(out.begin() + static_cast<std::ptrdiff_t>(dropped), out.begin() + static_cast<std::ptrdiff_t>(count),
              out.begin());
  }
  result.lost += dropped;
  result.first_frame = position + dropped;
  result.frames = static_cast<std::size_t>(count - dropped);
  position_ = position + count;
  // A reader that was never started measures the pace from its first read
  // of frames on.
  paced_ = true;
  paced_at(w_after);
  return result;
}

template AudioRead AudioReader::read<SilentReadSteps>(std::span<audio::AudioFrame>, std::uint64_t, Published);
template AudioRead AudioReader::read<HookedReadSteps>(std::span<audio::AudioFrame>, std::uint64_t, Published);

}  // namespace qz::consumer
