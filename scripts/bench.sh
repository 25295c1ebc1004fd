#!/usr/bin/env bash
# Builds the benchmarks (native preset), runs them all once, and writes the
# tables to docs/performance.md (or to OUT, if given). Exits non-zero if a
# check of the report fails: only what holds on every run is checked, the
# rest are targets the report states.
#
#   scripts/bench.sh [OUT]
#
# Single-threaded cases run pinned to one CPU, the posting threads on eight
# (or all there are, if fewer), the latency writer and its reader process on
# two CPUs of their own. Defaults: the last CPUs this shell may use; set
# QZ_BENCH_CPU, QZ_BENCH_THREAD_CPUS (a taskset list), QZ_BENCH_WRITER_CPU
# and QZ_BENCH_READER_CPU to choose. QZ_BENCH_REPETITIONS (default 10) sets
# how often each case repeats; QZ_BENCH_WINDOWS=0 leaves out the Windows
# plug-in under Wine (built with the windows preset); QZ_BENCH_BLOCKS (default 300000) the blocks
# of each latency round, QZ_BENCH_ROUNDS (default 5) the rounds.
set -euo pipefail
cd "$(dirname "$0")/.."
out_md=${1:-docs/performance.md}

# Builds run on as many jobs as this shell has CPUs (QZ_BUILD_JOBS to choose).
build_jobs=${QZ_BUILD_JOBS:-$(nproc)}
scripts/install-deps.sh
cmake --preset native >/dev/null
cmake --build --preset native -j "$build_jobs" --target qzmain_bench qzmidi_bench tick_bench qzmain_latency reader_bench \
  plugin_ratio gst_bench

mapfile -t cpus < <(python3 -c 'import os; print("\n".join(map(str, sorted(os.sched_getaffinity(0)))))')
n=${#cpus[@]}
if [ "$n" -lt 2 ]; then
  echo "bench.sh: needs at least two CPUs (a writer and its reader process)" >&2
  exit 1
fi
cpu_single=${QZ_BENCH_CPU:-${cpus[n - 1]}}
writer_cpu=${QZ_BENCH_WRITER_CPU:-${cpus[n - 1]}}
reader_cpu=${QZ_BENCH_READER_CPU:-${cpus[n - 2]}}
thread_count=$((n < 8 ? n : 8))
default_thread_cpus=$(IFS=,; echo "${cpus[*]:n-thread_count}")
thread_cpus=${QZ_BENCH_THREAD_CPUS:-$default_thread_cpus}
repetitions=${QZ_BENCH_REPETITIONS:-10}
blocks=${QZ_BENCH_BLOCKS:-300000}
rounds=${QZ_BENCH_ROUNDS:-5}

# The raw results stay in the build tree, so that the report can be written
# again from them: scripts/bench_report.py build/native/bench-results OUT.md
run=build/native/bench-results
rm -rf "$run"
mkdir -p "$run"
bin=build/native/bin
# Every repetition goes into the results: the report pairs them round by
# round for its ratios.
common=(--benchmark_repetitions="$repetitions" --benchmark_enable_random_interleaving=true
        --benchmark_format=json --benchmark_min_time=0.05)
load() { cut -d' ' -f1-3 /proc/loadavg; }

windows=${QZ_BENCH_WINDOWS:-1}
if [ "$windows" != 0 ]; then
  cmake --preset windows >/dev/null
  cmake --build --preset windows -j "$build_jobs" --target plugin_ratio
  sh cmake/wine-prefix.sh "$PWD/build/windows/wineprefix" >/dev/null
fi

load_before=$(load)
echo "=== audio block copies (CPU $cpu_single)"
taskset -c "$cpu_single" "$bin/qzmain_bench" "${common[@]}" >"$run/qzmain.json"
echo "=== the plug-in file's perform against the bare scalar loop, native (CPU $cpu_single)"
taskset -c "$cpu_single" "$bin/plugin_ratio" "$bin" --rounds "$repetitions" >"$run/plugin_ratio_native.json"
if [ "$windows" != 0 ]; then
  echo "=== the same, the Windows plug-in under Wine (CPU $cpu_single)"
  QZ_WINEPREFIX="$PWD/build/windows/wineprefix" taskset -c "$cpu_single" sh cmake/wine-run.sh \
    build/windows/bin/plugin_ratio.exe "$(WINEPREFIX="$PWD/build/windows/wineprefix" winepath -w build/windows/bin)" \
    --rounds "$repetitions" >"$run/plugin_ratio_wine.json"
fi
echo "=== reading through the C interface and the C++ reader (CPU $cpu_single)"
taskset -c "$cpu_single" "$bin/reader_bench" "${common[@]}" >"$run/reader.json"
echo "=== clocks (CPU $cpu_single)"
taskset -c "$cpu_single" "$bin/tick_bench" "${common[@]}" >"$run/tick.json"
echo "=== MIDI bytes (CPU $cpu_single)"
taskset -c "$cpu_single" "$bin/qzmidi_bench" "${common[@]}" \
  --benchmark_filter='^(RealTimeByte|CaptureClosed|Posted)$' >"$run/midi_bytes.json"
echo "=== MIDI posting threads (CPUs $thread_cpus)"
taskset -c "$thread_cpus" "$bin/qzmidi_bench" "${common[@]}" --benchmark_filter='/threads:' >"$run/midi_threads.json"
echo "=== perform's tail under a reader process (CPUs $writer_cpu, $reader_cpu)"
taskset -c "$writer_cpu,$reader_cpu" "$bin/qzmain_latency" --blocks "$blocks" --rounds "$rounds" \
  --writer-cpu "$writer_cpu" --reader-cpu "$reader_cpu" >"$run/latency.json"
echo "=== qzaudiosrc against audiotestsrc and qzcapture, and its latency (CPUs $writer_cpu, $reader_cpu)"
GST_PLUGIN_PATH="$PWD/build/native/gstreamer-1.0" GST_REGISTRY="$PWD/build/native/gst-registry.bin" \
  taskset -c "$writer_cpu,$reader_cpu" "$bin/gst_bench" --bin "$PWD/$bin" --seconds "${QZ_BENCH_GST_SECONDS:-5}" \
  --rounds "$rounds" >"$run/gst.json"
load_after=$(load)

export QZ_META_DATE QZ_META_CPU QZ_META_KERNEL QZ_META_CLOCKSOURCE QZ_META_COMPILER
QZ_META_DATE=$(date -u '+%Y-%m-%d %H:%M UTC')
QZ_META_CPU=$(lscpu | sed -n 's/^Model name: *//p' | head -1)
QZ_META_KERNEL=$(uname -r)
QZ_META_CLOCKSOURCE=$(cat /sys/devices/system/clocksource/clocksource0/current_clocksource 2>/dev/null || echo unknown)
QZ_META_COMPILER=$(g++ --version | head -1)
# Whether the copy stores two frames at a time here (it asks CPUID for AVX).
QZ_META_AVX=$(grep -qw avx /proc/cpuinfo && echo 1 || echo 0)
export QZ_META_AVX cpu_single thread_cpus writer_cpu reader_cpu repetitions load_before load_after
python3 - "$run/meta.json" <<'EOF_META'
import json, os, sys
e = os.environ
json.dump({
    "date": e["QZ_META_DATE"], "cpu": e["QZ_META_CPU"], "kernel": e["QZ_META_KERNEL"],
    "clocksource": e["QZ_META_CLOCKSOURCE"], "compiler": e["QZ_META_COMPILER"],
    "avx": e["QZ_META_AVX"] == "1",
    "cpu_single": e["cpu_single"], "cpus_threads": e["thread_cpus"],
    "writer_cpu": e["writer_cpu"], "reader_cpu": e["reader_cpu"],
    "repetitions": int(e["repetitions"]),
    "load_before": e["load_before"], "load_after": e["load_after"],
    "note": e.get("QZ_BENCH_NOTE", ""),
}, open(sys.argv[1], "w"))
EOF_META
python3 scripts/bench_report.py "$run" "$out_md"
echo "wrote $out_md"
