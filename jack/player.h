// The process callback's side of the hand-over: one call per JACK cycle.
// Real-time safe: it copies from the rings, writes the port buffers and
// stores a few atomic words; it never waits, allocates or calls the system.
// Free of JACK itself, so that tests drive it cycle by cycle.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>

#include "jack/hand_over.h"

namespace qz::jack {

class Player {
 public:
  explicit Player(HandOver& hand_over) : hand_over_(hand_over) {}

  // Fills left[0 .. frames) and right[0 .. frames) and hands each MIDI event
  // due in this cycle to write_midi(port, offset, bytes, size), in order of
  // offset per port.
  template <typename WriteMidi>
  // server_frames: the server's frame time at the cycle's start; start_ns:
  // JACK's filtered time of that start, on JACK's clock.
  void cycle(std::uint32_t frames, std::uint64_t server_frames, std::int64_t start_ns, float* left, float* right,
             WriteMidi&& write_midi) {
    const std::uint64_t generation = hand_over_.generation.load(std::memory_order_acquire);
    if (generation != generation_) {
      // A new stream: nothing queued before it may play. The reader pushes
      // nothing of the new stream until it sees the acknowledgement.
      hand_over_.audio.drop_all();
      while (const MidiOut* e = hand_over_.midi.front()) {
        if (e->generation == generation) break;
        hand_over_.midi.drop_front();
      }
      generation_ = generation;
      played_ = 0;
      waiting_ = true;
      hand_over_.acknowledged.store(generation, std::memory_order_release);
    }
    // A stream starts, and starts again after running short, only once a
    // whole period is there: a period that plays out partly and then stops
    // is a click; silence until the stream is ready is not.
    if (waiting_ && hand_over_.audio.readable() >= frames) waiting_ = false;
    std::uint32_t played = 0;
    if (!waiting_) {
      while (played < frames) {
        const auto want = std::min<std::size_t>(frames - played, scratch_.size());
        const std::size_t got = hand_over_.audio.pop(scratch_.data(), want);
        for (std::size_t i = 0; i < got; ++i) {
          left[played + i] = scratch_[i].left;
          right[played + i] = scratch_[i].right;
        }
        played += static_cast<std::uint32_t>(got);
        if (got < want) break;
      }
      if (played < frames) {
        hand_over_.underruns.fetch_add(1, std::memory_order_relaxed);
        waiting_ = true;
      }
    }
    std::fill(left + played, left + frames, 0.0f);
    std::fill(right + played, right + frames, 0.0f);

    const std::uint64_t first = played_;
    played_ += played;
    while (const MidiOut* e = hand_over_.midi.front()) {
      if (e->generation != generation_) {
        // Pushed for a generation that has not reached us yet: wait for it.
        if (e->generation > generation_) break;
        hand_over_.midi.drop_front();
        continue;
      }
      if (e->immediate) {
        write_midi(e->port, 0, e->bytes, e->size);
        hand_over_.midi.drop_front();
        continue;
      }
      if (e->frame >= played_) break;
      // An event whose frame has already played (it came late) goes out at
      // the start of the cycle rather than never.
      const auto offset = static_cast<std::uint32_t>(e->frame > first ? e->frame - first : 0);
      write_midi(e->port, offset, e->bytes, e->size);
      hand_over_.midi.drop_front();
    }
    hand_over_.cycles.push(CycleRecord{generation_, first, server_frames, start_ns, frames, played});
  }

 private:
  HandOver& hand_over_;
  std::uint64_t generation_ = 0;
  std::uint64_t played_ = 0;  // output frames of the generation played so far
  bool waiting_ = true;
  std::array<audio::AudioFrame, 512> scratch_{};
};

}  // namespace qz::jack
