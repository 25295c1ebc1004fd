#include "jack/bridge.h"

#include <algorithm>
#include <cmath>

namespace qz::jack {
namespace {

constexpr std::size_t kScratchFrames = 1024;
// While it waits for the clock estimate a stream keeps this much input, the
// newest: alignment starts a target latency back from the newest frame.
constexpr double kWaitingInputSeconds = 2.0;
// A measure off the target by kRelockSeconds this many times in a row is no
// outlier.
constexpr int kOffTargetMeasures = 3;

}  // namespace

Bridge::Bridge(HandOver& hand_over, BridgeSettings settings)
    : hand_over_(hand_over), settings_(settings), scratch_(kScratchFrames) {
  generation_ = hand_over_.generation.load(std::memory_order_relaxed);
}

void Bridge::new_generation() {
  ++generation_;
  hand_over_.generation.store(generation_, std::memory_order_release);
  for (std::size_t p = 0; p < sounding_.size(); ++p) {
    for (std::size_t channel = 0; channel < 16; ++channel) {
      auto& notes = sounding_[p][channel];
      for (std::size_t note = 0; notes.any() && note < notes.size(); ++note) {
        if (!notes.test(note)) continue;
        notes.reset(note);
        MidiOut off{};
        off.generation = generation_;
        off.port = static_cast<std::uint8_t>(p + 1);
        off.size = 3;
        off.bytes[0] = static_cast<std::uint8_t>(0x80 | channel);
        off.bytes[1] = static_cast<std::uint8_t>(note);
        off.immediate = true;
        hand_over_.midi.push(off);
      }
    }
  }
  output_frames_ = 0;
  gain_ = gain_target_ = 0;
  off_target_ = 0;
  loop_.reset();
}

bool Bridge::acknowledged() const {
  return hand_over_.acknowledged.load(std::memory_order_acquire) == generation_;
}

bool Bridge::start_stream(std::int64_t producer_rate, std::int64_t now_ns) {
  new_generation();
  fifo_.clear();
  fifo_head_ = 0;
  have_frames_ = false;
  have_line_ = false;
  block_frames_ = 0;
  producer_rate_ = producer_rate;
  started_ns_ = now_ns;
  ++status_.streams;
  if (!resampler_.setup(static_cast<double>(producer_rate), settings_.server_rate)) {
    state_ = BridgeState::idle;
    return false;
  }
  state_ = BridgeState::waiting_for_clock;
  return true;
}

void Bridge::stop_stream() {
  if (state_ == BridgeState::idle) return;
  new_generation();
  state_ = BridgeState::idle;
  fifo_.clear();
  fifo_head_ = 0;
  have_frames_ = false;
  have_line_ = false;
}

void Bridge::add_frames(std::uint64_t first, std::span<const audio::AudioFrame> frames) {
  if (state_ == BridgeState::idle || frames.empty()) return;
  if (!have_frames_) {
    fifo_first_ = first;
    have_frames_ = true;
  }
  if (fifo_head_ > 0 && fifo_head_ >= fifo_.size() / 2) {
    fifo_.erase(fifo_.begin(), fifo_.begin() + static_cast<std::ptrdiff_t>(fifo_head_));
    fifo_head_ = 0;
  }
  fifo_.insert(fifo_.end(), frames.begin(), frames.end());
  if (state_ == BridgeState::waiting_for_clock) {
    const auto keep = static_cast<std::size_t>(kWaitingInputSeconds * static_cast<double>(producer_rate_));
    const std::size_t queued = fifo_.size() - fifo_head_;
    if (queued > keep) {
      fifo_head_ += queued - keep;
      fifo_first_ += queued - keep;
    }
  }
}

void Bridge::set_line(const ProducerLine& line) {
  if (state_ == BridgeState::idle || !(line.ns_per_frame > 0)) return;
  // An estimate started again may follow a clock that jumped (a producer
  // whose device restarted): the anchors before it describe another line.
  if (!have_line_ || line.resets != producer_resets_) producer_clock_ = LineFit(kLineWindowNs);
  producer_resets_ = line.resets;
  // An estimate taken again before a new frame came says nothing new.
  if (!have_line_ || line.anchor_frame != line_.anchor_frame) producer_clock_.add(line.anchor_frame, line.anchor_ns);
  line_ = line;
  if (producer_clock_.valid()) {
    line_.anchor_ns = std::llround(producer_clock_.time_at(line.anchor_frame, 0));
    line_.ns_per_frame = producer_clock_.slope();
  }
  have_line_ = true;
}

double Bridge::server_rate() const {
  return server_clock_.valid() ? 1e9 / server_clock_.slope() : settings_.server_rate;
}

void Bridge::note_clock_pair(std::int64_t jack_ns, std::int64_t system_ns) {
  jack_clock_.add(static_cast<std::uint64_t>(jack_ns), system_ns);
  jack_to_system_ns_ = system_ns - jack_ns;
}

std::int64_t Bridge::system_time_of(std::int64_t jack_ns) const {
  if (!jack_clock_.valid()) return jack_ns + jack_to_system_ns_;
  return std::llround(jack_clock_.time_at(static_cast<std::uint64_t>(jack_ns), 0));
}

double Bridge::target_latency() const {
  if (state_ == BridgeState::aligning || state_ == BridgeState::locked) return stream_target_s_;
  if (settings_.target_latency_s > 0) return settings_.target_latency_s;
  return kDefaultPeriods * settings_.period / settings_.server_rate +
         static_cast<double>(block_frames_) / static_cast<double>(producer_rate_);
}

void Bridge::begin_alignment(std::int64_t now_ns) {
  // The target holds from here until the stream starts again. A producer
  // that publishes several blocks at once (Pd under JACK computes a
  // server period of its ticks in one go) now and then shows a poll part
  // of a burst, and so a smaller block, at any time: a target that followed
  // it would step by the difference, which the loop would take as an error
  // of that much (and relock on, beyond kRelockSeconds). Holding the larger
  // figure only keeps a little more margin.
  stream_target_s_ = target_latency();
  // The first output frame plays about a period from now (the callback
  // starts a stream once a whole period is queued); the frame that should
  // play then is the one published a target latency before.
  const double play_ns = static_cast<double>(now_ns) + settings_.period * 1e9 / server_rate();
  const double from_anchor = (play_ns - target_latency() * 1e9 - static_cast<double>(line_.anchor_ns)) /
                             line_.ns_per_frame;
  const auto newest = static_cast<std::int64_t>(fifo_first_ + (fifo_.size() - fifo_head_));
  auto start = static_cast<std::int64_t>(line_.anchor_frame) + static_cast<std::int64_t>(std::floor(from_anchor));
  start = std::min(start, newest);
  resampler_.reset();
  // Input frame 0 of the resampler lies next_output_position() frames before
  // the frame its first output is taken at.
  input_base_ = start - static_cast<std::int64_t>(std::lround(resampler_.next_output_position()));
  const auto first = static_cast<std::int64_t>(fifo_first_);
  if (input_base_ >= first) {
    const auto drop = static_cast<std::size_t>(std::min(input_base_, newest) - first);
    fifo_head_ += drop;
    fifo_first_ += drop;
    input_base_ = static_cast<std::int64_t>(fifo_first_);
  } else {
    // Not that far back: silence stands in for the frames before the first.
    insert_silence(static_cast<std::size_t>(first - input_base_));
  }
  settled_at_fed_ = 0;
  moved_ = false;
  ratio_ = 0;  // the first resampling takes the clocks' ratio as it stands
  state_ = BridgeState::aligning;
}

void Bridge::turn(std::int64_t now_ns) {
  take_cycles();
  if (state_ == BridgeState::waiting_for_clock && have_line_ && line_.span_seconds >= kAlignAfterSeconds &&
      server_clock_.valid() && server_clock_.span_seconds() >= kAlignAfterSeconds && have_frames_ && acknowledged()) {
    begin_alignment(now_ns);
  }
  if ((state_ == BridgeState::aligning || state_ == BridgeState::locked) && acknowledged()) {
    if (last_cycle_.generation == generation_ && last_cycle_.played == last_cycle_.frames &&
        last_cycle_.server_frames != last_measured_frames_) {
      measure(last_cycle_, now_ns);
    }
    if (state_ == BridgeState::aligning || state_ == BridgeState::locked) resample(now_ns);
  }
}

void Bridge::take_cycles() {
  CycleRecord record;
  while (hand_over_.cycles.pop(&record, 1) == 1) {
    record.start_ns = system_time_of(record.start_ns);
    server_clock_.add(record.server_frames, record.start_ns);
    last_cycle_ = record;
    have_cycle_ = true;
  }
}

void Bridge::measure(const CycleRecord& record, std::int64_t now_ns) {
  const double dt = last_measured_frames_ == 0
                        ? 0
                        : static_cast<double>(record.server_frames - last_measured_frames_) / server_rate();
  last_measured_frames_ = record.server_frames;
  // Differences first, so that no large number loses the nanoseconds.
  const double start_ns = server_clock_.time_at(record.server_frames, line_.anchor_ns);
  const double play_ns = start_ns + static_cast<double>(output_frames_ - record.first_frame) * 1e9 / server_rate();
  const double published_ns = (input_position() - static_cast<double>(line_.anchor_frame)) * line_.ns_per_frame;
  const double latency = (play_ns - published_ns) * 1e-9;
  status_.latency_s = latency;
  const double error = latency - target_latency();

  if (state_ == BridgeState::aligning) {
    if (resampler_.fed() < settled_at_fed_) return;
    if (!moved_ || std::abs(error) > kRealignSeconds) {
      move_input(error * producer_rate());
      moved_ = true;
      return;
    }
    state_ = BridgeState::locked;
    gain_target_ = 1;
    loop_.reset();
    status_.last_lock_s = static_cast<double>(now_ns - started_ns_) * 1e-9;
    if (status_.first_lock_s < 0) status_.first_lock_s = status_.last_lock_s;
    return;
  }

  if (std::abs(error) > kRelockSeconds) {
    if (++off_target_ >= kOffTargetMeasures) {
      ++status_.relocks;
      started_ns_ = now_ns;
      new_generation();
      state_ = BridgeState::waiting_for_clock;
    }
    return;
  }
  off_target_ = 0;
  // A measure far off the last ones is mostly a producer's late block (the
  // input ran dry for a moment), not a change of clock: it moves the ratio
  // by no more than kLargestErrorSeconds would.
  loop_.update(std::clamp(error, -kLargestErrorSeconds, kLargestErrorSeconds), dt);
}

void Bridge::move_input(double frames) {
  // The fraction by the resampler's phase, which moves the next output's
  // input position without touching the input; the whole frames by skipping
  // input (frames not here yet are skipped at the next measure) or by
  // feeding silence in its place, which moves every later frame later.
  const double from = resampler_.next_output_position();
  const double to = from + frames;
  resampler_.set_phase(to - std::floor(to));
  const auto whole = static_cast<std::int64_t>(std::floor(to) - std::floor(from));
  if (whole > 0) {
    const auto drop = std::min(static_cast<std::size_t>(whole), fifo_.size() - fifo_head_);
    fifo_head_ += drop;
    fifo_first_ += drop;
    input_base_ += static_cast<std::int64_t>(drop);
  } else if (whole < 0) {
    insert_silence(static_cast<std::size_t>(-whole));
    input_base_ += whole;
  }
  settled_at_fed_ = resampler_.fed() + 2 * AdaptiveResampler::kHalfLength;
}

void Bridge::resample(std::int64_t now_ns) {
  // The ratio follows the clocks' estimates and the loop, but never by a
  // step: a young estimate moves by some ppm at each new fit, and a step of
  // the ratio is a kink in the output's phase that a spectrum shows as
  // noise. A ramp is not.
  const double wanted = server_rate() / producer_rate() * (1.0 - loop_.correction());
  const double step = kMaxRatioSlewPerSecond * static_cast<double>(now_ns - ratio_at_ns_) * 1e-9;
  ratio_ = ratio_ == 0 ? wanted : std::clamp(wanted, ratio_ * (1 - step), ratio_ * (1 + step));
  ratio_at_ns_ = now_ns;
  resampler_.set_relative_ratio(ratio_ / resampler_.nominal_ratio());
  while (fifo_head_ < fifo_.size()) {
    const std::size_t room = std::min(hand_over_.audio.writable(), scratch_.size());
    if (room == 0) break;
    std::size_t used = 0;
    std::size_t made = 0;
    resampler_.process(fifo_.data() + fifo_head_, fifo_.size() - fifo_head_, scratch_.data(), room, used, made);
    fifo_head_ += used;
    fifo_first_ += used;
    push_output(scratch_.data(), made);
    if (used == 0 && made == 0) break;
  }
}

void Bridge::insert_silence(std::size_t frames) {
  while (frames > 0) {
    std::size_t made = 0;
    const std::size_t before = resampler_.fed();
    resampler_.feed_silence(frames, scratch_.data(), std::min(hand_over_.audio.writable(), scratch_.size()), made);
    const std::size_t taken = resampler_.fed() - before;
    frames -= taken;
    push_output(scratch_.data(), made);
    if (taken == 0 && made == 0) break;
  }
}

void Bridge::push_output(audio::AudioFrame* frames, std::size_t count) {
  const double step = 1.0 / (kFadeSeconds * settings_.server_rate);
  for (std::size_t i = 0; i < count; ++i) {
    if (gain_ != gain_target_) gain_ = gain_ < gain_target_ ? std::min(gain_ + step, gain_target_)
                                                           : std::max(gain_ - step, gain_target_);
    frames[i].left = static_cast<float>(frames[i].left * gain_);
    frames[i].right = static_cast<float>(frames[i].right * gain_);
  }
  const std::size_t pushed = hand_over_.audio.push(frames, count);
  output_frames_ += pushed;
}

void Bridge::add_midi(int port, std::uint8_t status, std::uint8_t data1, std::uint8_t data2,
                      std::uint64_t position) {
  // Only a locked stream plays: what arrives while it is muted goes with it.
  if (state_ != BridgeState::locked || !acknowledged()) return;
  const double at = static_cast<double>(output_frames_) + (static_cast<double>(position) - input_position()) * ratio_;
  MidiOut event{};
  event.generation = generation_;
  event.frame = at > 0 ? static_cast<std::uint64_t>(std::llround(at)) : 0;
  event.port = static_cast<std::uint8_t>(port);
  const std::uint8_t kind = status & 0xF0;
  event.size = kind == 0xC0 || kind == 0xD0 ? 2 : 3;
  event.bytes[0] = status;
  event.bytes[1] = data1;
  event.bytes[2] = data2;
  if (!hand_over_.midi.push(event) || port < 1 || port > kMidiPorts) return;
  auto& notes = sounding_[static_cast<std::size_t>(port - 1)][status & 0x0F];
  if (kind == 0x90 && data2 != 0) notes.set(data1 & 0x7F);
  if (kind == 0x80 || (kind == 0x90 && data2 == 0)) notes.reset(data1 & 0x7F);
}

BridgeStatus Bridge::status() const {
  BridgeStatus s = status_;
  s.state = state_;
  s.target_latency_s = state_ == BridgeState::idle ? 0 : target_latency();
  s.correction_ppm = -loop_.correction() * 1e6;
  s.server_ppm = (server_rate() / settings_.server_rate - 1.0) * 1e6;
  if (have_line_) {
    s.producer_ppm = (producer_rate() / static_cast<double>(producer_rate_) - 1.0) * 1e6;
    s.ratio_ppm = (ratio_ / resampler_.nominal_ratio() - 1.0) * 1e6;
  }
  if (last_cycle_.generation == generation_) {
    const std::uint64_t played = last_cycle_.first_frame + last_cycle_.played;
    s.fill = static_cast<std::size_t>(output_frames_ > played ? output_frames_ - played : 0);
  } else {
    s.fill = static_cast<std::size_t>(output_frames_);
  }
  return s;
}

}  // namespace qz::jack
