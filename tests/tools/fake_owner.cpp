// An audio owner that follows the owner's protocol like qzmain~ but whose
// sample rate changes on request, which a Max patch does only when its audio
// settings change: for qzcapture's mid-capture error. With "takeover", a
// second owner claims the region after AFTER_MS, as another qzmain~ would;
// then both streams carry MIDI too: an event every 50 blocks, posted through
// the gate as qzmidi posts, stamped with the frame it arrived at (its status
// 0x90 for the first owner, 0x91 for the second, its data bytes the frame
// number modulo 2^14), while each frame's right channel carries 0 or 1 for
// the owner that wrote it.
//
// Its blocks of 64 frames are paced at the rate it states, as a device clock
// would pace them, and follow a change of rate. A rate no audio hardware runs
// at (outside qzcapture's range, such as 0 Hz) has no pace to keep: it is
// stated with a heartbeat every millisecond, and no frames are written.
//
// "jump" and "retoken" write what no qzmain~ writes, once, after AFTER_MS:
// the write index moved on by 2^36 frames, or another token over the
// stream's index, with no claim's reset (and the blocks go on from there).
//
// "badmidi" posts the events of "takeover" from one owner, each right after
// one whose fields no qzmidi writes (port 0 or 9, a status byte below 0x80
// or of a system message, a data byte above 0x7F, a second data byte for a
// program change, in turn): a reader that returns a good event has passed
// the bad one before it.
//
//   fake_owner SECONDS RATE [SWITCH_AFTER_MS NEW_RATE]
//   fake_owner SECONDS RATE takeover|jump|retoken AFTER_MS
//   fake_owner SECONDS RATE badmidi
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <thread>

#include "bridge/audio_region.h"
#include "consumer/regions.h"
#include "platform/clock.h"
#include "tests/consumer/protocol_writers.h"
#include "tools/capture.h"

int main(int argc, char** argv) {
  const bool badmidi = argc == 4 && std::strcmp(argv[3], "badmidi") == 0;
  if (argc != 3 && argc != 5 && !badmidi) {
    std::fputs("usage: fake_owner SECONDS RATE [SWITCH_AFTER_MS NEW_RATE | takeover|jump|retoken AFTER_MS | badmidi]\n",
               stderr);
    return 2;
  }
  const double seconds = std::atof(argv[1]);
  std::uint64_t rate = std::strtoull(argv[2], nullptr, 10);
  const auto mode = [&](const char* name) { return argc == 5 && std::strcmp(argv[3], name) == 0; };
  const bool takeover = mode("takeover");
  const bool jump = mode("jump");
  const bool retoken = mode("retoken");
  const bool named_mode = takeover || jump || retoken;
  const bool posts_midi = takeover || badmidi;
  const std::uint64_t takeover_after = takeover ? std::strtoull(argv[4], nullptr, 10) : 0;
  // port, status, data 1, data 2 of what no qzmidi posts
  constexpr std::uint32_t kBadMessages[][4] = {
      {0, 0x90, 60, 64}, {9, 0x90, 60, 64}, {1, 0x70, 60, 64}, {1, 0xF8, 0, 0}, {1, 0x90, 0x80, 64}, {1, 0xC0, 5, 1}};
  std::size_t bad_posted = 0;
  const std::uint64_t damage_after = jump || retoken ? std::strtoull(argv[4], nullptr, 10) : 0;
  bool damaged = false;
  const std::uint64_t switch_after = argc == 5 && !named_mode ? std::strtoull(argv[3], nullptr, 10) : 0;
  const std::uint64_t new_rate = argc == 5 && !named_mode ? std::strtoull(argv[4], nullptr, 10) : rate;
  qz::consumer::Regions regions(qz::consumer::OpenMode::create_or_open);
  if (!regions.ok()) return 1;
  auto& r = *regions.audio();
  constexpr std::uint64_t kToken = 0xFA4E0001;
  constexpr std::uint64_t kSecondToken = 0xFA4E0003;
  constexpr std::uint64_t kBlock = 64;
  constexpr std::uint64_t kBlocksPerEvent = 50;
  qz::consumer::test::claim(r, kToken);
  std::uint64_t token = kToken;
  const std::uint64_t start = qz::platform::tick_ms();
  std::uint64_t total = 0;
  // When the next block is due: each block moves it on by its own duration
  // at the rate of its time, so that a change of rate changes the pace from
  // there on.
  auto due = std::chrono::steady_clock::now();
  double due_fraction_ns = 0;
  for (std::uint64_t block = 0;; ++block) {
    const std::uint64_t now = qz::platform::tick_ms();
    if (static_cast<double>(now - start) >= seconds * 1000.0) break;
    if (switch_after != 0 && now - start >= switch_after) rate = new_rate;
    if (takeover && token == kToken && now - start >= takeover_after) {
      token = kSecondToken;
      qz::consumer::test::claim(r, token);
    }
    if ((jump || retoken) && !damaged && now - start >= damage_after) {
      damaged = true;
      if (jump) r.header.write_index.exchange(r.header.write_index.load() + (std::uint64_t{1} << 36));
      if (retoken) r.header.owner_token.exchange(token = kSecondToken);
    }
    const bool paced = static_cast<std::int64_t>(rate) >= qz::consumer::kMinSampleRate &&
                       static_cast<std::int64_t>(rate) <= qz::consumer::kMaxSampleRate;
    r.header.sample_rate.exchange(rate);
    r.header.heartbeat.exchange(now);
    if (paced) total += kBlock;
    r.header.frame_total.exchange(total);
    const std::uint64_t d = r.header.capture_deadline.load();
    const std::int64_t ahead = qz::audio::as_signed(d - now);
    if (posts_midi && block % kBlocksPerEvent == 0 && regions.midi()->header.accepted_owner.load() == token &&
        d != 0 && ahead >= 0) {
      const std::uint64_t position = r.header.write_index.load();
      const std::uint32_t owner_bit = token == kToken ? 0 : 1;
      if (badmidi) {
        const auto& m = kBadMessages[bad_posted++ % std::size(kBadMessages)];
        qz::consumer::test::post(*regions.midi(), token, position, qz::midi::pack_message(m[0], m[1], m[2], m[3]));
      }
      qz::consumer::test::post(*regions.midi(), token, position,
                               qz::midi::pack_message(1, 0x90 | owner_bit, (position >> 7) & 0x7F, position & 0x7F));
    }
    const float tag = token == kToken ? 0.0f : 1.0f;
    if (paced && d != 0 && ahead >= 0 && ahead <= qz::audio::kCaptureAheadMs)
      qz::consumer::test::write_block(r, kBlock, tag);
    due_fraction_ns += paced ? static_cast<double>(kBlock) * 1e9 / static_cast<double>(rate) : 1e6;
    const auto whole = std::chrono::nanoseconds(static_cast<std::int64_t>(due_fraction_ns));
    due += whole;
    due_fraction_ns -= static_cast<double>(whole.count());
    std::this_thread::sleep_until(due);
  }
  qz::consumer::test::release(r);
  return 0;
}
