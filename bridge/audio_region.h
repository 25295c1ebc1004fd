// The audio bridge region: a 256-byte header of atomic 64-bit words followed
// by a ring of stereo float frames. The owning audio tap writes it, the MIDI
// tap reads the first kMidiHeaderPrefix bytes of its header, the consumer
// moves the capture deadline and reads the rest.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace qz::audio {

inline constexpr char kSectionName[] = "Local\\LirroQuazelleMainV1";
inline constexpr std::size_t kSectionSize = 0x400100;
inline constexpr std::size_t kHeaderSize = 0x100;
// The MIDI tap maps only the header words magic .. frame total.
inline constexpr std::size_t kMidiHeaderPrefix = 0x38;

// Header word offsets.
inline constexpr std::size_t kMagicOffset = 0x00;
inline constexpr std::size_t kSampleRateOffset = 0x08;
inline constexpr std::size_t kWriteIndexOffset = 0x10;
inline constexpr std::size_t kHeartbeatOffset = 0x18;
inline constexpr std::size_t kCaptureDeadlineOffset = 0x20;
inline constexpr std::size_t kOwnerTokenOffset = 0x28;
inline constexpr std::size_t kFrameTotalOffset = 0x30;
inline constexpr std::size_t kReservedOffset = 0x38;

inline constexpr std::size_t kRingOffset = kHeaderSize;
inline constexpr std::uint64_t kRingFrames = 0x80000;
inline constexpr std::uint64_t kRingMask = kRingFrames - 1;
inline constexpr std::size_t kFrameSize = 8;

// "QZMAIN01" read from the most significant byte.
inline constexpr std::uint64_t kMagic = 0x515A4D41494E3031;

// An owner whose heartbeat is this old or older may be displaced.
inline constexpr std::int64_t kStaleMs = 1500;
// Audio is written only while the deadline lies at most this far ahead.
inline constexpr std::int64_t kCaptureAheadMs = 3000;

// Every word is accessed only atomically: writers and readers live in other
// threads and processes. Sample rate and frame total carry signed values in
// their 64 bits; tick words are compared as signed 64-bit numbers.
struct AudioHeader {
  std::atomic<std::uint64_t> magic;
  std::atomic<std::uint64_t> sample_rate;
  std::atomic<std::uint64_t> write_index;  // frames written since the current owner claimed
  std::atomic<std::uint64_t> heartbeat;
  std::atomic<std::uint64_t> capture_deadline;  // 0: capture closed
  std::atomic<std::uint64_t> owner_token;       // 0: no owner
  std::atomic<std::uint64_t> frame_total;
};

// One sample instant. Slots are written by the owner while other processes
// (and threads) read them: access them through std::atomic_ref with relaxed
// order, which compiles to plain moves; the write index publishes them.
struct AudioFrame {
  float left;
  float right;
};

struct AudioRegion {
  AudioHeader header;
  unsigned char reserved[kHeaderSize - sizeof(AudioHeader)];
  AudioFrame ring[kRingFrames];
};

static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
static_assert(std::atomic_ref<float>::is_always_lock_free);
static_assert(sizeof(AudioHeader) == kMidiHeaderPrefix);
static_assert(offsetof(AudioHeader, magic) == kMagicOffset);
static_assert(offsetof(AudioHeader, sample_rate) == kSampleRateOffset);
static_assert(offsetof(AudioHeader, write_index) == kWriteIndexOffset);
static_assert(offsetof(AudioHeader, heartbeat) == kHeartbeatOffset);
static_assert(offsetof(AudioHeader, capture_deadline) == kCaptureDeadlineOffset);
static_assert(offsetof(AudioHeader, owner_token) == kOwnerTokenOffset);
static_assert(offsetof(AudioHeader, frame_total) == kFrameTotalOffset);
static_assert(offsetof(AudioRegion, reserved) == kReservedOffset);
static_assert(offsetof(AudioRegion, ring) == kRingOffset);
static_assert(sizeof(AudioFrame) == kFrameSize);
static_assert(sizeof(AudioRegion) == kSectionSize);
static_assert((kRingFrames & kRingMask) == 0, "ring length must be a power of two");

// Signed view of a tick word or of a difference of ticks.
constexpr std::int64_t as_signed(std::uint64_t word) { return static_cast<std::int64_t>(word); }

}  // namespace qz::audio
