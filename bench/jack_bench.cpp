// qzjack's resampling, side by side in one run:
//
// - the candidates for its adaptive resampler: zita-resampler's VResampler
//   (half lengths 32, 48 and 64) and libsamplerate's three sinc converters,
//   each converting one second of a stereo 997 Hz tone at a ratio that moves
//   every block as qzjack's loop moves it. Each case reports its THD+N as a
//   counter (the residual after a least-squares fit of the tone, over the
//   whole band, against the tone: what a listener would hear as noise);
// - qzjack's whole reader path (the bridge: input queue, loop, resampler,
//   the hand-over) with the callback's side (the player), for the same
//   second, against VResampler in a bare loop.
//
// Time per iteration is CPU per second of audio: read the ratios.
#include <benchmark/benchmark.h>
#include <samplerate.h>
#include <zita-resampler/vresampler.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <vector>

#include "jack/bridge.h"
#include "jack/player.h"
#include "jack/stream_reader.h"

namespace {

constexpr double kToneHz = 997;
constexpr double kAmplitude = 0.5;
constexpr std::size_t kBlock = 256;  // output frames a call, as a JACK period
// The ratio moves by this much, in ppm, around the clocks' ratio: more than
// a locked loop ever moves it.
constexpr double kWobblePpm = 20;

struct Conversion {
  double input_rate;
  double output_rate;
  double ppm;  // the producer's clock against its nominal rate
};

const Conversion kConversions[] = {{44100, 48000, 0}, {48000, 48000, 300}, {96000, 48000, -250}};

std::vector<float> tone(double rate, double seconds) {
  std::vector<float> v(static_cast<std::size_t>(rate * seconds) * 2);
  for (std::size_t i = 0; i < v.size() / 2; ++i) {
    const auto x = static_cast<float>(kAmplitude * std::sin(2 * std::numbers::pi * kToneHz * static_cast<double>(i) / rate));
    v[2 * i] = v[2 * i + 1] = x;
  }
  return v;
}

// The relative ratio for output block b: the clocks' ratio and a slow wobble.
double relative_ratio(const Conversion& c, std::size_t block) {
  return (1.0 / (1 + c.ppm * 1e-6)) * (1 + kWobblePpm * 1e-6 * std::sin(static_cast<double>(block) * 0.01));
}

// THD+N of the left channel (dB): the tone's frequency is known from the
// ratios; its phase and level are fitted in 50 ms pieces (the wobble moves
// the phase, as the loop does, and a resampler may follow a ratio change a
// few samples sooner or later); the rest is the residual.
double thd_n_db(const std::vector<float>& out, double output_rate, const Conversion& c) {
  const auto skip = static_cast<std::size_t>(output_rate / 10);  // the filter's start
  const auto piece = static_cast<std::size_t>(output_rate / 20);
  std::vector<double> phase(out.size() / 2);
  double p = 0;
  for (std::size_t i = 0; i < phase.size(); ++i) {
    p += 2 * std::numbers::pi * kToneHz * (1 + c.ppm * 1e-6) / output_rate /
         (relative_ratio(c, i / kBlock) * (1 + c.ppm * 1e-6));
    phase[i] = p;
  }
  double residual = 0, signal = 0;
  for (std::size_t from = skip; from + piece <= phase.size(); from += piece) {
    double ss = 0, cc = 0, sc = 0, ys = 0, yc = 0;
    for (std::size_t i = from; i < from + piece; ++i) {
      const double sn = std::sin(phase[i]), cs = std::cos(phase[i]), y = out[2 * i];
      ss += sn * sn;
      cc += cs * cs;
      sc += sn * cs;
      ys += y * sn;
      yc += y * cs;
    }
    const double det = ss * cc - sc * sc;
    const double a = (ys * cc - yc * sc) / det, b = (yc * ss - ys * sc) / det;
    for (std::size_t i = from; i < from + piece; ++i) {
      const double fit = a * std::sin(phase[i]) + b * std::cos(phase[i]);
      residual += (out[2 * i] - fit) * (out[2 * i] - fit);
      signal += fit * fit;
    }
  }
  return 10 * std::log10(residual / signal);
}

template <typename Convert>
void run(benchmark::State& state, Convert&& convert) {
  const Conversion& c = kConversions[state.range(0)];
  const std::vector<float> in = tone(c.input_rate, 1.2);
  std::vector<float> out;
  for (auto _ : state) {
    out.clear();
    convert(c, in, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["thd_n_db"] = thd_n_db(out, c.output_rate, c);
  state.SetLabel(std::to_string(static_cast<int>(c.input_rate)) + " Hz " + (c.ppm >= 0 ? "+" : "") +
                 std::to_string(static_cast<int>(c.ppm)) + " ppm -> " + std::to_string(static_cast<int>(c.output_rate)));
}

void VResamplerLoop(benchmark::State& state) {
  const auto half_length = static_cast<unsigned>(state.range(1));
  run(state, [&](const Conversion& c, const std::vector<float>& in, std::vector<float>& out) {
    VResampler r;
    r.setup(c.output_rate / c.input_rate, 2, half_length);
    r.set_rrfilt(0);
    std::vector<float> block(kBlock * 2);
    std::size_t used = 0;
    const std::size_t seconds_out = static_cast<std::size_t>(c.output_rate);
    for (std::size_t b = 0; out.size() / 2 < seconds_out; ++b) {
      r.set_rratio(relative_ratio(c, b));
      r.inp_count = static_cast<unsigned>(in.size() / 2 - used);
      r.inp_data = const_cast<float*>(in.data() + 2 * used);
      r.out_count = kBlock;
      r.out_data = block.data();
      r.process();
      used = in.size() / 2 - r.inp_count;
      out.insert(out.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(2 * (kBlock - r.out_count)));
    }
  });
}

void SamplerateLoop(benchmark::State& state) {
  const auto converter = static_cast<int>(state.range(1));
  run(state, [&](const Conversion& c, const std::vector<float>& in, std::vector<float>& out) {
    int error = 0;
    SRC_STATE* src = src_new(converter, 2, &error);
    std::vector<float> block(kBlock * 2);
    long used = 0;
    const std::size_t seconds_out = static_cast<std::size_t>(c.output_rate);
    for (std::size_t b = 0; out.size() / 2 < seconds_out; ++b) {
      SRC_DATA d{};
      d.data_in = in.data() + 2 * used;
      d.input_frames = static_cast<long>(in.size() / 2) - used;
      d.data_out = block.data();
      d.output_frames = kBlock;
      d.src_ratio = c.output_rate / c.input_rate * relative_ratio(c, b);
      src_process(src, &d);
      used += d.input_frames_used;
      out.insert(out.end(), block.begin(), block.begin() + 2 * d.output_frames_gen);
    }
    src_delete(src);
  });
}

// The bridge and the player over one second of server cycles of a locked
// stream: producer blocks of 64 frames come in, the reader's turn every half
// millisecond resamples them into the hand-over, the callback plays each
// period; the producer's clock estimate is given, exact.
void BridgePath(benchmark::State& state) {
  const Conversion& c = kConversions[state.range(0)];
  const std::vector<float> in = tone(c.input_rate, 3.0);
  const auto* frames = reinterpret_cast<const qz::audio::AudioFrame*>(in.data());
  const double producer = c.input_rate * (1 + c.ppm * 1e-6);
  std::vector<float> out;
  for (auto _ : state) {
    // Untimed: a new bridge, run until it has locked (its clocks' lines
    // rest on a second of observations first).
    state.PauseTiming();
    auto hand_over = std::make_unique<qz::jack::HandOver>();
    qz::jack::BridgeSettings settings;
    settings.server_rate = c.output_rate;
    settings.period = kBlock;
    qz::jack::Bridge bridge(*hand_over, settings);
    qz::jack::Player player(*hand_over);
    bridge.start_stream(static_cast<std::int64_t>(c.input_rate), 0);
    std::vector<float> l(kBlock), r(kBlock);
    std::uint64_t fed = 0;
    std::uint64_t cycle = 0;
    std::uint64_t end_cycle = 0;
    std::int64_t next_line = 0;
    out.clear();
    for (std::int64_t now = 0; end_cycle == 0 || cycle < end_cycle; now += 500'000) {
      const auto published = static_cast<std::uint64_t>(static_cast<double>(now) * 1e-9 * producer) / 64 * 64;
      if (published > fed && published <= in.size() / 2) {
        bridge.note_block(64);
        bridge.add_frames(fed, std::span(frames + fed, published - fed));
        fed = published;
      }
      // A clock estimate as often as qzjack's reader takes one.
      if (fed > 0 && now >= next_line) {
        next_line = now + qz::jack::StreamReader::kEstimateEveryNs;
        bridge.set_line({fed, static_cast<std::int64_t>(static_cast<double>(fed) * 1e9 / producer), 1e9 / producer,
                         static_cast<double>(now) * 1e-9});
      }
      bridge.turn(now);
      if (static_cast<double>(now) >= static_cast<double>(cycle) * kBlock * 1e9 / c.output_rate) {
        player.cycle(kBlock, cycle * kBlock, now, l.data(), r.data(),
                     [](int, std::uint32_t, const std::uint8_t*, std::uint8_t) {});
        ++cycle;
        if (end_cycle != 0) {
          for (std::size_t i = 0; i < kBlock; ++i) out.insert(out.end(), {l[i], r[i]});
        }
      }
      if (end_cycle == 0 && bridge.status().state == qz::jack::BridgeState::locked) {
        // Timed from here: one second of server cycles.
        end_cycle = cycle + static_cast<std::uint64_t>(c.output_rate) / kBlock;
        state.ResumeTiming();
      }
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetLabel("bridge + player, " + std::to_string(static_cast<int>(c.input_rate)) + " Hz -> " +
                 std::to_string(static_cast<int>(c.output_rate)));
}

void VResamplerCases(benchmark::internal::Benchmark* b) {
  for (int c = 0; c < 3; ++c)
    for (int h : {32, 48, 64}) b->Args({c, h});
}
void SamplerateCases(benchmark::internal::Benchmark* b) {
  for (int c = 0; c < 3; ++c)
    for (int q : {SRC_SINC_FASTEST, SRC_SINC_MEDIUM_QUALITY, SRC_SINC_BEST_QUALITY}) b->Args({c, q});
}

BENCHMARK(VResamplerLoop)->Apply(VResamplerCases)->Unit(benchmark::kMillisecond);
BENCHMARK(SamplerateLoop)->Apply(SamplerateCases)->Unit(benchmark::kMillisecond);
BENCHMARK(BridgePath)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
