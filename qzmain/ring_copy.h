// Copying one block of stereo input into the ring of the audio bridge region,
// for any floating-point sample type a host hands us (double from Max, float
// from Pd).
//
// Readers in this process (the consumer library, our tests) may load a slot
// while we store it, so every store is atomic, relaxed: the write index
// exchange that follows the copy publishes the frames. Storing each float on
// its own costs two stores a frame that the compiler may neither merge nor
// vectorise. A frame is 8 bytes on an 8-byte boundary, so both of its floats
// go out as one relaxed 64-bit store: still atomic (a reader's 4-byte load of
// either half sees the old float or the new one, never a mix; C++ leaves
// atomics of two sizes on one location to the platform, and x86-64, like the
// thread sanitizer, takes both as atomic accesses), and half the stores.
//
// On x86-64 two frames are converted by one pair of SSE2 instructions, which
// every x86-64 processor has, and each frame is stored straight from the
// vector register: movlps for the low frame, movhps for the high one. g++
// (12, native and mingw-w64 alike) emits every 64-bit atomic store, of a
// double too, through a general register, which costs a move out of the
// vector unit per frame and nearly doubles the loop. So the store is written
// as the instruction itself: an aligned 8-byte store, which the processor
// performs as one indivisible access whatever register it comes from (g++'s
// own 64-bit atomic stores on 32-bit x86 are SSE moves for that reason), and
// which, like a relaxed store, orders nothing; the write index exchange after
// the copy is a full barrier for the compiler and the processor. The thread
// sanitizer cannot see into an asm statement, so its builds store through
// std::atomic_ref, the same access it can check.
//
// Two frames can go out as one store where a 16-byte store is promised to
// land whole: x86-64 processors that report AVX in CPUID carry out an aligned
// 16-byte SSE move (movaps, movdqa) as one atomic access. That is a property
// of the processor, not of what the operating system enables, and the move is
// an SSE2 instruction, so CPUID's AVX bit alone decides. Each frame inside such
// a store then lands whole too: a reader's 8-byte load of either half sees
// both floats old or both new. Slots of even frame numbers lie on 16-byte
// boundaries (the ring starts 0x100 bytes into a page-aligned view), but the
// copy tests each run's first slot address itself: a run that starts off a
// boundary stores its first frame alone, then the pairs, then a last odd
// frame alone. Without AVX nothing documents how a 16-byte store may be
// split, so a reader could find a frame half written: there each frame keeps
// its own 8-byte store. CPUID is asked once, at load, and the choice costs
// one predictable branch per block. The thread sanitizer's builds store the
// two frames of a pair through std::atomic_ref, one after the other.
//
// The result is the same as a static_cast<float> of each sample: the same
// conversion instruction, under the same rounding mode (round to nearest
// unless the host changed it), and moves that carry every bit pattern as it
// is, NaN payloads included.
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <type_traits>

#if defined(__x86_64__) && defined(__SSE2__)
#include <cpuid.h>
#include <emmintrin.h>
#define QZ_RING_COPY_SSE2 1
#if !defined(__SANITIZE_THREAD__)
#if defined(__has_feature)
#if !__has_feature(thread_sanitizer)
#define QZ_RING_COPY_VECTOR_STORES 1
#endif
#else
#define QZ_RING_COPY_VECTOR_STORES 1
#endif
#endif
#endif

#include "bridge/audio_region.h"

namespace qz::audio {

namespace ring_copy_detail {

// The word's low half is the left float and its high half the right one,
// which is the frame's layout in memory only on a little-endian machine.
static_assert(std::endian::native == std::endian::little);
static_assert(sizeof(AudioFrame) == sizeof(std::uint64_t) && kRingOffset % alignof(std::uint64_t) == 0 &&
                  alignof(AudioRegion) >= alignof(std::uint64_t),
              "every slot must be one aligned 64-bit word");
static_assert(std::atomic_ref<std::uint64_t>::is_always_lock_free);

inline void store_frame(AudioFrame& slot, std::uint64_t word) {
  std::atomic_ref<std::uint64_t>(*reinterpret_cast<std::uint64_t*>(&slot)).store(word, std::memory_order_relaxed);
}

template <typename Sample>
std::uint64_t frame_word(Sample left, Sample right) {
  return std::uint64_t{std::bit_cast<std::uint32_t>(static_cast<float>(left))} |
         std::uint64_t{std::bit_cast<std::uint32_t>(static_cast<float>(right))} << 32;
}

#if defined(QZ_RING_COPY_SSE2)
// Frames k and k + 1 as the floats left k, right k, left k + 1, right k + 1.
inline __m128 two_frames(const double* left, const double* right) {
  return _mm_unpacklo_ps(_mm_cvtpd_ps(_mm_loadu_pd(left)), _mm_cvtpd_ps(_mm_loadu_pd(right)));
}
inline __m128 two_frames(const float* left, const float* right) {
  return _mm_unpacklo_ps(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(left))),
                         _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(right))));
}

#if defined(QZ_RING_COPY_VECTOR_STORES)
inline void store_first_frame(AudioFrame& slot, __m128 frames) {
  asm volatile("movlps %1, %0" : "=m"(slot) : "x"(frames));
}
inline void store_second_frame(AudioFrame& slot, __m128 frames) {
  asm volatile("movhps %1, %0" : "=m"(slot) : "x"(frames));
}
// `slots` must be on a 16-byte boundary.
inline void store_two_frames(AudioFrame* slots, __m128 frames) {
  asm volatile("movaps %1, %0" : "=m"(*reinterpret_cast<__m128*>(slots)) : "x"(frames));
}
#else
inline void store_first_frame(AudioFrame& slot, __m128 frames) {
  store_frame(slot, static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_castps_si128(frames))));
}
inline void store_second_frame(AudioFrame& slot, __m128 frames) {
  const __m128i words = _mm_castps_si128(frames);
  store_frame(slot, static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(words, words))));
}
inline void store_two_frames(AudioFrame* slots, __m128 frames) {
  store_first_frame(slots[0], frames);
  store_second_frame(slots[1], frames);
}
#endif

inline bool cpu_stores_16_bytes_whole() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  return __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (ecx & bit_AVX) != 0;
}
#else
constexpr bool cpu_stores_16_bytes_whole() { return false; }
#endif

}  // namespace ring_copy_detail

// How a run of consecutive slots is stored: each frame on its own, or two
// frames a store from every 16-byte boundary on (only where such a store
// lands whole, see above).
enum class FrameStores { kOneByOne, kAlignedPairs };

// Decided once, at load, from CPUID.
inline const bool g_store_aligned_pairs = ring_copy_detail::cpu_stores_16_bytes_whole();

// One pass over the block: frame k goes to slot (first_frame + k) & kRingMask.
// The mask finds the slot of the first frame of each run of consecutive
// slots, and the frames of a run follow it in order; a block no longer than
// the ring covers one run, or two when it wraps past the ring's end. Masking
// each frame's slot on its own would cost a fifth of the copy. Inlined into
// perform: a call of its own would save and restore six registers a block.
template <FrameStores kStores, typename Sample>
[[gnu::always_inline]] inline void copy_block_with(AudioRegion& region, std::uint64_t first_frame, const Sample* left,
                                                   const Sample* right, std::uint64_t frames) {
  static_assert(std::is_same_v<Sample, double> || std::is_same_v<Sample, float>);
  using namespace ring_copy_detail;
  for (std::uint64_t done = 0; done < frames;) {
    const std::uint64_t first_slot = (first_frame + done) & kRingMask;
    const std::uint64_t run = std::min(kRingFrames - first_slot, frames - done);
    AudioFrame* const slots = region.ring + first_slot;
    const Sample* const run_left = left + done;
    const Sample* const run_right = right + done;
    std::uint64_t k = 0;
#if defined(QZ_RING_COPY_SSE2)
    if constexpr (kStores == FrameStores::kAlignedPairs) {
      if (reinterpret_cast<std::uintptr_t>(slots) % 16 != 0) {
        store_frame(slots[0], frame_word(run_left[0], run_right[0]));
        k = 1;
      }
      for (; k + 2 <= run; k += 2) store_two_frames(slots + k, two_frames(run_left + k, run_right + k));
    } else {
      for (; k + 2 <= run; k += 2) {
        const __m128 converted = two_frames(run_left + k, run_right + k);
        store_first_frame(slots[k], converted);
        store_second_frame(slots[k + 1], converted);
      }
    }
#endif
    for (; k < run; ++k) store_frame(slots[k], frame_word(run_left[k], run_right[k]));
    done += run;
  }
}

template <typename Sample>
[[gnu::always_inline]] inline void copy_block(AudioRegion& region, std::uint64_t first_frame, const Sample* left,
                                              const Sample* right, std::uint64_t frames) {
  if (g_store_aligned_pairs) {
    copy_block_with<FrameStores::kAlignedPairs>(region, first_frame, left, right, frames);
  } else {
    copy_block_with<FrameStores::kOneByOne>(region, first_frame, left, right, frames);
  }
}

}  // namespace qz::audio
