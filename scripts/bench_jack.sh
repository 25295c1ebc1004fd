#!/usr/bin/env bash
# qzjack's quality and cost, measured side by side in one run, and printed
# as the tables of docs/jack.md ("Quality and performance"):
#
#   scripts/bench_jack.sh [SECONDS]
#
# 1. jack_bench: the resampler candidates (zita-resampler's VResampler,
#    libsamplerate's sinc converters) by CPU per second of audio and THD+N,
#    and qzjack's reader and callback path against VResampler's bare loop.
# 2. Through the bridge: a JACK server of its own (the dummy driver,
#    48 kHz, 256 frames), qzrun playing a 997 Hz tone 300 ppm fast, qzjack,
#    and jack_capture recording SECONDS (default 30) of it; then the tone's
#    THD+N in every second, the latency's wander (the tone's phase against
#    a straight line, from the lock, 4 s and 12 s after it), qzjack's CPU per second of
#    audio, and the time to lock after the start and after an owner change
#    (the producer stops, another starts).
#
# The raw results stay in build/native/jack-bench/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
jobs=${QZ_BUILD_JOBS:-$(nproc)}

scripts/install-deps.sh
cmake --preset native >/dev/null
cmake --build --preset native -j "$jobs" --target jack_bench qzjack qzrun qzmain_plugin qzmidi_plugin

out=build/native/jack-bench
rm -rf "$out"
mkdir -p "$out"
bin=build/native/bin
cpu=$(python3 -c 'import os; print(sorted(os.sched_getaffinity(0))[-1])')

taskset -c "$cpu" "$bin/jack_bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
  --benchmark_format=json --benchmark_min_time=0.2 > "$out/jack_bench.json"

export JACK_NO_AUDIO_RESERVATION=1
export JACK_DEFAULT_SERVER="qzbench$$"
export QZ_SESSION="qzjack-bench-$$"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -f /dev/shm/qz-u"$(id -u)"-"$QZ_SESSION"-*
}
trap cleanup EXIT

jackd -n "$JACK_DEFAULT_SERVER" -d dummy -r 48000 -p 256 > "$out/jackd.log" 2>&1 &
jackd_pid=$!
pids+=("$jackd_pid")
until jack_lsp > /dev/null 2>&1; do sleep 0.05; done
# JACK's filtered cycle times settle over the server's first seconds (by
# some tens of microseconds): the producer and qzjack start once they have,
# as they meet a server that is already running in use.
sleep 10
# qzrun stands in for a host's audio thread: at a real-time priority where
# this user may have one, as in the tests.
rt=()
if chrt --fifo 1 true 2>/dev/null; then rt=(chrt --fifo 1); fi
"${rt[@]}" "$bin/qzrun" --tone 997 --rate-ppm 300 > "$out/qzrun-1.log" 2>&1 &
first=$!
pids+=("$first")
"$bin/qzjack" --json > "$out/qzjack.json" 2> "$out/qzjack.log" &
jack=$!
pids+=("$jack")
until jack_lsp 2>/dev/null | grep -q qzjack:out_2; do sleep 0.05; done
# qzjack's CPU over the recording: utime + stime of its process, in ticks.
ticks() { awk '{print $14 + $15}' "/proc/$jack/stat"; }
before=$(ticks)
jack_capture -d "$seconds" -p qzjack:out_1 -p qzjack:out_2 -ns -as "$out/take.wav"
echo "$(( $(ticks) - before )) $(getconf CLK_TCK) $seconds" > "$out/cpu.txt"
# An owner change: the producer goes, another comes.
kill -INT "$first"
wait "$first" || true
"${rt[@]}" "$bin/qzrun" --tone 997 --rate-ppm -250 > "$out/qzrun-2.log" 2>&1 &
second=$!
pids+=("$second")
sleep 3
kill -INT "$jack"
wait "$jack" || true
kill -INT "$second"
wait "$second" || true
kill -TERM "$jackd_pid"
wait "$jackd_pid" || true

/usr/bin/python3 scripts/bench_jack_report.py "$out"
