// libFuzzer target: the audio clock. The input is a script of polls (owner,
// nominal rate, write index and the two times, each a step from the last or
// a raw value, hostile ones included), estimates, and conversions between
// frames and times, through the C++ classes and the C calls (with raw
// fields of a caller's own qzr_audio_clock too). Nothing may crash or draw
// a sanitizer report (the preset's UBSan includes float-cast-overflow), and
// what the clock states must keep its promises.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "consumer/frame_clock.h"
#include "quazelle/reader.h"

namespace {

void require(bool holds) {
  if (!holds) __builtin_trap();
}

class Script {
 public:
  Script(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool done() const { return at_ >= size_; }
  std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  template <typename T>
  T raw() {
    T value{};
    std::uint8_t bytes[sizeof(T)] = {};
    for (auto& b : bytes) b = byte();
    std::memcpy(&value, bytes, sizeof(T));
    return value;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// A time some ns on, wrapping as the script's times may (the clock sees
// whatever comes).
std::int64_t step(std::int64_t t, std::int64_t ns) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(t) + static_cast<std::uint64_t>(ns));
}

void check(const qz::consumer::ClockEstimate& e) {
  if (!e.valid) return;
  require(std::isfinite(e.ppm) && std::isfinite(e.ppm_uncertainty) && e.ppm_uncertainty >= 0);
  require(std::isfinite(e.time_uncertainty_ns) && e.time_uncertainty_ns >= 0);
  require(e.ns_per_frame > 0 && std::isfinite(e.ns_per_frame));
  require(e.ppm_uncertainty <= qz::consumer::FrameClock::kMaxPpmUncertainty);
}

// A conversion either refuses or keeps its promises: the frame at a frame's
// time is that frame or a later one at the same nanosecond, and the time of
// the frame at a time is at or before it.
void convert(const qz::consumer::ClockEstimate& e, std::uint64_t frame, std::int64_t ns) {
  std::int64_t t = 0;
  std::uint64_t f = 0;
  if (qz::consumer::time_of_frame(e, frame, t) && qz::consumer::frame_at_time(e, t, f)) {
    require(f >= frame);
    std::int64_t back = 0;
    require(qz::consumer::time_of_frame(e, f, back) && back == t);
    // Exact where frames are more than a nanosecond apart.
    if (e.ns_per_frame >= 2.0) require(f == frame);
  }
  if (qz::consumer::frame_at_time(e, ns, f) && qz::consumer::time_of_frame(e, f, t)) require(t <= ns || f == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Script s(data, size);
  qz::consumer::FrameClock clock;
  std::uint64_t owner = 1, index = 0;
  std::int64_t rate = 48000, now = 1'000'000'000;
  const std::int64_t rates[] = {48000, 44100, 768000, 1, 0, -48000, INT64_MAX, INT64_MIN};
  while (!s.done()) {
    const std::uint8_t op = s.byte();
    switch (op % 8) {
      case 0:
      case 1:
      case 2: {  // a poll a step on, on schedule or late by up to 2.5 ms
        index += s.byte() % 4 * 64;
        now = step(now, static_cast<std::int64_t>(s.byte()) * 10'000);
        const std::int64_t late = static_cast<std::int64_t>(s.byte()) * 10'000;
        clock.observe({owner, rate, index, now, step(now, s.byte() % 4 * 1000), step(now, -late)});
        break;
      }
      case 3: {  // a poll of raw values, its schedule too; or one prompted
        index = s.raw<std::uint64_t>();
        const auto before = s.raw<std::int64_t>();
        const auto after = s.raw<std::int64_t>();
        const auto asked = s.raw<std::int64_t>();
        clock.observe({owner, rate, index, before, after, asked}, s.byte() & 1);
        now = before;
        break;
      }
      case 4:  // another owner or rate
        owner = s.byte() % 3;
        rate = rates[s.byte() % 8];
        break;
      case 5: {
        const auto e = clock.estimate();
        check(e);
        convert(e, s.raw<std::uint64_t>(), s.raw<std::int64_t>());
        convert(e, e.anchor_frame + s.byte(), e.anchor_ns + s.byte());
        break;
      }
      case 6: {  // a caller's own struct, any bits in it
        qzr_audio_clock c{};
        c.valid = s.byte() & 1;
        c.anchor_frame = s.raw<std::uint64_t>();
        c.anchor_ns = s.raw<std::int64_t>();
        c.ns_per_frame = s.raw<double>();
        std::int64_t ns = 0;
        std::uint64_t frame = 0;
        const auto f = s.raw<std::uint64_t>();
        if (qzr_audio_clock_time(&c, f, &ns) == QZR_OK) {
          require(c.valid == 1);
          require(qzr_audio_clock_frame(&c, ns, &frame) == QZR_OK && frame >= f);
          if (c.ns_per_frame >= 2.0) require(frame == f);
        }
        qzr_audio_clock_frame(&c, s.raw<std::int64_t>(), &frame);
        qzr_audio_clock_time_of_frame(&c, s.raw<std::uint64_t>());
        qzr_audio_clock_frame_at(&c, s.raw<std::int64_t>());
        break;
      }
      default: {  // a long quiet or a burst
        now = step(now, s.raw<std::int32_t>() * 1000LL);
        index += s.raw<std::uint16_t>();
        clock.observe(owner, rate, index, now);
        break;
      }
    }
  }
  check(clock.estimate());
  return 0;
}
