// Writers that follow the owners' side of the protocol step by step, so that
// reader tests can place the regions in any state, including between steps.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <span>

#include "bridge/audio_region.h"
#include "bridge/midi_region.h"
#include "consumer/regions.h"

namespace qz::consumer::test {

// Both regions of this test process's session, emptied: test programs under
// Wine run every case in one process and one namespace.
struct FreshRegions {
  FreshRegions() : regions(OpenMode::create_or_open) {
    auto& a = audio();
    for (auto* word : {&a.header.magic, &a.header.sample_rate, &a.header.write_index, &a.header.heartbeat,
                       &a.header.capture_deadline, &a.header.owner_token, &a.header.frame_total})
      word->store(0);
    std::memset(static_cast<void*>(a.ring), 0, sizeof(a.ring));
    auto& m = midi();
    m.header.magic.store(0);
    m.header.next_sequence.store(0);
    m.header.accepted_owner.store(0);
    for (auto& count : m.header.port_count) count.store(0);
    std::memset(static_cast<void*>(m.ring), 0, sizeof(m.ring));
  }
  audio::AudioRegion& audio() const { return *regions.audio(); }
  midi::MidiRegion& midi() const { return *regions.midi(); }
  Regions regions;
};

// The frame a test writer puts at stream frame k of the owner tagged `tag`:
// exact in float for every k below 2^24, and told apart between owners.
inline audio::AudioFrame test_frame(std::uint64_t k, float tag = 0.0f) {
  return {static_cast<float>(k), tag};
}

inline void claim(audio::AudioRegion& r, std::uint64_t token) {
  std::uint64_t cur = r.header.owner_token.load();
  r.header.owner_token.compare_exchange_strong(cur, token);
  r.header.write_index.exchange(0);
  r.header.capture_deadline.exchange(0);
  r.header.magic.exchange(audio::kMagic);
}

inline void release(audio::AudioRegion& r) {
  r.header.capture_deadline.exchange(0);
  r.header.heartbeat.exchange(0);
  r.header.owner_token.exchange(0);
}

// One block of n frames numbered from the current write index, published.
inline void write_block(audio::AudioRegion& r, std::uint64_t n, float tag = 0.0f) {
  const std::uint64_t w = r.header.write_index.load();
  for (std::uint64_t k = 0; k < n; ++k) {
    auto& slot = r.ring[(w + k) & audio::kRingMask];
    const auto frame = test_frame(w + k, tag);
    std::atomic_ref<float>(slot.left).store(frame.left, std::memory_order_relaxed);
    std::atomic_ref<float>(slot.right).store(frame.right, std::memory_order_relaxed);
  }
  r.header.write_index.exchange(w + n);
}

inline void write_frames(audio::AudioRegion& r, std::uint64_t total, std::uint64_t block = 64, float tag = 0.0f) {
  for (std::uint64_t done = 0; done < total; done += block) write_block(r, block < total - done ? block : total - done, tag);
}

// Posting in two halves, so that a test can hold a slot at commit word 0.
inline std::uint64_t begin_post(midi::MidiRegion& r, std::uint64_t owner, std::uint64_t position,
                                std::uint32_t message) {
  const std::uint64_t s = r.header.next_sequence.fetch_add(1);
  auto& slot = r.ring[s & midi::kRingMask];
  slot.commit.exchange(0);
  // Release, as the MIDI tap stores them: the writer half of the sequence lock.
  std::atomic_ref<std::uint64_t>(slot.position).store(position, std::memory_order_release);
  std::atomic_ref<std::uint64_t>(slot.owner).store(owner, std::memory_order_release);
  std::atomic_ref<std::uint32_t>(slot.message).store(message, std::memory_order_release);
  return s;
}
inline void finish_post(midi::MidiRegion& r, std::uint64_t s) { r.ring[s & midi::kRingMask].commit.exchange(s + 1); }

inline std::uint64_t post(midi::MidiRegion& r, std::uint64_t owner, std::uint64_t position, std::uint32_t message) {
  const std::uint64_t s = begin_post(r, owner, position, message);
  finish_post(r, s);
  return s;
}

}  // namespace qz::consumer::test
