#!/usr/bin/python3
"""The tables of qzjack's benchmark (scripts/bench_jack.sh) from its raw
results: python3 scripts/bench_jack_report.py build/native/jack-bench"""
import json
import os
import pathlib
import sys

import numpy as np
import soundfile

TONE_HZ = 997.0
SETTLE_S = 4.0
# Steady state: the reader's estimates of the producer rest on their whole
# 10 s windows (qzjack's own lines through them and through the server's
# cycles reach back up to 30 s).
STEADY_S = 12.0


def resampler_tables(results):
    rows = {}
    for b in results["benchmarks"]:
        if b.get("aggregate_name") != "mean":
            continue
        name = b["run_name"]
        rows[name] = (b["real_time"], b.get("thd_n_db"), b.get("label", ""))
    names = {"VResamplerLoop": "VResampler, half length {}", "SamplerateLoop": "libsamplerate {}"}
    converters = {"0": "SRC_SINC_BEST_QUALITY", "1": "SRC_SINC_MEDIUM_QUALITY", "2": "SRC_SINC_FASTEST"}
    print("| resampler | conversion | CPU per second of audio | THD+N |")
    print("|---|---|---|---|")
    for name, (ms, thd, label) in rows.items():
        kind, case, arg = (name.split("/") + [""])[:3]
        if kind not in names:
            continue
        what = names[kind].format(arg if kind == "VResamplerLoop" else converters[arg])
        print(f"| {what} | {label} | {ms:.2f} ms | {thd:.1f} dB |")
    print()
    print("| path | conversion | CPU per second of audio | against the bare VResampler loop (half length 48) |")
    print("|---|---|---|---|")
    for name, (ms, _, label) in rows.items():
        if not name.startswith("BridgePath/"):
            continue
        case = name.split("/")[1]
        bare = rows[f"VResamplerLoop/{case}/48"][0]
        print(f"| qzjack's bridge and player | {label.split(', ')[-1]} | {ms:.2f} ms | {ms / bare:.2f} |")
    print()


def through_the_bridge(out):
    samples, rate = soundfile.read(str(out / "take.wav"), dtype="float64")
    left = samples[:, 0]
    size = rate // 100
    blocks = len(left) // size
    n = np.arange(blocks * size)
    z = (left[:blocks * size] * np.exp(-2j * np.pi * TONE_HZ * n / rate)).reshape(blocks, size).sum(axis=1) * 2 / size
    # From the first block past the fade-in.
    start = int(np.nonzero(np.abs(z) > 0.49)[0][0]) + 1
    # The tone's pitch over the whole take (the producer's, 300 ppm up), then
    # THD+N per second: in 50 ms pieces its phase, level and a slow change of
    # pitch fitted (the loop's trim of the ratio is not noise: the terms in
    # tau and tau^2 take up a pitch off by a little and moving, as a
    # distortion analyser's notch of a few hertz does), the rest is residual.
    zz = z[start:]
    t = (np.arange(len(zz)) + 0.5) * size / rate
    f = TONE_HZ + np.polyfit(t, np.unwrap(np.angle(zz)), 1)[0] / (2 * np.pi)
    worst = []
    first = start * size
    piece = rate // 20
    for s in range(first, len(left) - rate + 1, rate):
        residual = signal = 0.0
        for p in range(s, s + rate, piece):
            x = left[p:p + piece]
            w = 2 * np.pi * f * np.arange(p, p + piece) / rate
            tau = (np.arange(piece) - piece / 2) / rate
            basis = np.column_stack([np.sin(w), np.cos(w), tau * np.sin(w), tau * np.cos(w),
                                     tau ** 2 * np.sin(w), tau ** 2 * np.cos(w)])
            coef, *_ = np.linalg.lstsq(basis, x, rcond=None)
            fit = basis @ coef
            residual += np.sum((x - fit) ** 2)
            signal += np.sum(fit ** 2)
        worst.append(10 * np.log10(residual / signal))
    # The latency's wander: the tone's phase against a straight line.
    phase = np.unwrap(np.angle(zz))
    wander = {}
    for since in (0.0, SETTLE_S, STEADY_S):
        steady = t >= since
        line = np.polyfit(t[steady], phase[steady], 1)
        wander[since] = np.ptp((phase[steady] - np.polyval(line, t[steady])) / (2 * np.pi * TONE_HZ) * 1e6)
    ticks, hz, seconds = (float(v) for v in (out / "cpu.txt").read_text().split())
    summary = json.loads((out / "qzjack.json").read_text().strip().splitlines()[-1])
    print("| figure | measured | target |")
    print("|---|---|---|")
    print(f"| THD+N of the 997 Hz tone, each second of {len(worst)} s | {max(worst):.1f} dB worst, "
          f"{min(worst):.1f} dB best | <= -90 dB |")
    for since, us in wander.items():
        when = f"from {since:.0f} s after the lock on" if since else "from the lock on"
        print(f"| latency wander {when} (tone phase against a line) | {us:.1f} us peak to peak "
              f"({us * rate * 1e-6:.2f} frames) | below one frame |")
    print(f"| qzjack's process CPU per second of audio (reader thread polling every 0.5 ms, callback) | "
          f"{ticks / hz / seconds * 1e3:.1f} ms | against the bare loop above |")
    print(f"| time to lock after the start | {summary['first_lock_seconds']:.3f} s | stated |")
    print(f"| time to lock after an owner change | {summary['lock_seconds']:.3f} s | stated |")
    print(f"| xruns, short cycles | {summary['xruns']}, {summary['underruns']} | 0 |")
    print()
    if not os.path.exists("/dev/snd"):
        print("zita-a2j and alsa_in need an ALSA capture device: this machine has none (no /dev/snd), so they "
              "were not measured.")


def main():
    out = pathlib.Path(sys.argv[1])
    resampler_tables(json.loads((out / "jack_bench.json").read_text()))
    through_the_bridge(out)


if __name__ == "__main__":
    main()
