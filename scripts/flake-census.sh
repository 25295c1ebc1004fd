#!/usr/bin/env bash
# Runs each preset's whole CTest suite again and again, as CI runs it, and
# counts which tests failed how often:
#
#   scripts/flake-census.sh [--runs N] [--load] [--jobs J] [PRESET...]
#
# PRESET: native asan tsan windows (the default), or any test preset of
# CMakePresets.json. Each preset is configured and built once in this tree
# (build/<preset>), then `ctest --preset PRESET -j J` runs N times (default 5;
# J from QZ_JOBS, else every CPU). With --load a third of the runs (at least
# one) run with the CPUs loaded: ctest and one busy process per job share J
# CPUs of their own (the last J this shell may use), so that every test
# competes for its core as on a busy CI machine.
#
# Prints a table of the tests that failed (test, preset, failures/runs, and
# of those the idle and loaded ones) and the wall time of each run; each
# run's output stays in build/<preset>/flake-census/run-K.log, and its
# failed tests' output in run-K.failures.txt. Exit status 0 only if every
# test passed in every run; 2 for a bad command line.
set -euo pipefail
cd "$(dirname "$0")/.."
# All of it in one block, read before any of it runs: a census runs for an
# hour, and the file may change under it (a checkout, an edit).
{

usage() { sed -n '2,19p' "$0" | sed 's/^# \{0,1\}//'; }
runs=5
load=0
jobs=${QZ_JOBS:-$(nproc)}
presets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) [ $# -ge 2 ] || { echo "flake-census.sh: --runs wants a number" >&2; exit 2; }; runs="$2"; shift 2 ;;
    --runs=*) runs="${1#*=}"; shift ;;
    --jobs) [ $# -ge 2 ] || { echo "flake-census.sh: --jobs wants a number" >&2; exit 2; }; jobs="$2"; shift 2 ;;
    --jobs=*) jobs="${1#*=}"; shift ;;
    --load) load=1; shift ;;
    -h|--help) usage; exit 0 ;;
    -*) echo "flake-census.sh: unknown option $1 (see --help)" >&2; exit 2 ;;
    *) presets+=("$1"); shift ;;
  esac
done
for pair in "runs:$runs" "jobs:$jobs"; do
  if ! [[ "${pair#*:}" =~ ^[1-9][0-9]*$ ]]; then
    echo "flake-census.sh: --${pair%%:*} wants a whole number from 1, not '${pair#*:}'" >&2
    exit 2
  fi
done
[ ${#presets[@]} -gt 0 ] || presets=(native asan tsan windows)
known=$(cmake --list-presets=test 2>/dev/null | sed -n 's/^ *"\([^"]*\)".*/\1/p')
for preset in "${presets[@]}"; do
  if ! grep -qx "$preset" <<<"$known"; then
    echo "flake-census.sh: no test preset named '$preset' (known: $(echo $known))" >&2
    exit 2
  fi
done

# The runs under load: the last third, at least one.
loaded_from=$(( runs - (runs + 2) / 3 + 1 ))
# The CPUs of a loaded run: the last $jobs this shell may use (other work on
# the machine is more often pinned to the first ones).
cpus=$(python3 -c 'import os, sys; c = sorted(os.sched_getaffinity(0)); print(",".join(map(str, c[-int(sys.argv[1]):])))' "$jobs")
hogs=()
stop_hogs() {
  local pid
  for pid in "${hogs[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${hogs[@]}"; do wait "$pid" 2>/dev/null || true; done
  hogs=()
}
trap stop_hogs EXIT
start_hogs() {
  local cpu
  for cpu in ${cpus//,/ }; do
    taskset -c "$cpu" sh -c 'while :; do :; done' &
    hogs+=($!)
  done
}

scripts/install-deps.sh
results=$(mktemp /tmp/qz-flake-census-XXXXXX)
trap 'stop_hogs; rm -f "$results"' EXIT
echo "flake census: ${presets[*]}, $runs run(s) each at -j$jobs$([ "$load" -eq 1 ] && echo ", runs $loaded_from..$runs loaded on CPUs $cpus")"
for preset in "${presets[@]}"; do
  echo "=== $preset: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs" >/dev/null
  out="build/$preset/flake-census"
  rm -rf "$out"
  mkdir -p "$out"
  for (( run = 1; run <= runs; run++ )); do
    kind=idle
    launch=()
    if [ "$load" -eq 1 ] && [ "$run" -ge "$loaded_from" ]; then
      kind=loaded
      start_hogs
      launch=(taskset -c "$cpus")
    fi
    started=$(date +%s)
    status=0
    "${launch[@]}" ctest --preset "$preset" -j "$jobs" --output-junit "$PWD/$out/run-$run.xml" \
      >"$out/run-$run.log" 2>&1 || status=$?
    stop_hogs
    seconds=$(( $(date +%s) - started ))
    # One line a test: preset, run, idle or loaded, seconds, name, passed or failed.
    python3 - "$out/run-$run.xml" "$preset" "$run" "$kind" "$seconds" "$status" "$out/run-$run.failures.txt" \
      >>"$results" <<'EOF'
import sys, xml.etree.ElementTree as ET
path, preset, run, kind, seconds, status, failures = sys.argv[1:]
try:
    cases = ET.parse(path).getroot().iter("testcase")
except (OSError, ET.ParseError) as e:
    cases = []
    print(f"{preset}\t{run}\t{kind}\t{seconds}\t(no test results: {e})\tfail")
with open(failures, "w") as out:
    for case in cases:
        # A skipped test ("notrun" with a <skipped/>) is no failure; one that
        # could not run makes ctest fail, which counts below.
        failed = case.get("status") == "fail" or case.find("failure") is not None
        print(f"{preset}\t{run}\t{kind}\t{seconds}\t{case.get('name')}\t{'fail' if failed else 'pass'}")
        if failed:
            text = case.findtext("system-out") or ""
            out.write(f"===== {case.get('name')}\n{text[-6000:]}\n")
EOF
    failed=$(awk -F'\t' -v p="$preset" -v r="$run" '$1 == p && $2 == r && $6 == "fail"' "$results" | wc -l)
    tests=$(awk -F'\t' -v p="$preset" -v r="$run" '$1 == p && $2 == r' "$results" | wc -l)
    echo "$preset run $run/$runs ($kind): $failed of $tests failed, ctest status $status, ${seconds} s"
    if [ "$status" -ne 0 ] && [ "$failed" -eq 0 ]; then
      # CTest failed without naming a test (a test not found, a timeout of
      # the whole run): a failure all the same.
      printf '%s\t%s\t%s\t%s\t%s\tfail\n' "$preset" "$run" "$kind" "$seconds" "(ctest status $status)" >>"$results"
    fi
  done
done

echo
echo "=== flake census"
python3 - "$results" "$runs" "$loaded_from" "$load" <<'EOF'
import collections, sys
path, runs, loaded_from, load = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4] == "1"
failures = collections.defaultdict(lambda: {"idle": 0, "loaded": 0})
seconds = collections.defaultdict(dict)
tests = collections.defaultdict(set)
for line in open(path):
    preset, run, kind, secs, name, verdict = line.rstrip("\n").split("\t")
    seconds[preset][int(run)] = int(secs)
    tests[preset].add(name)
    if verdict == "fail":
        failures[(name, preset)][kind] += 1
idle_runs = runs if not load else loaded_from - 1
loaded_runs = runs - idle_runs
rows = [("test", "preset", "failures/runs", "idle", "loaded")]
for (name, preset), f in sorted(failures.items(), key=lambda item: (item[0][1], item[0][0])):
    rows.append((name, preset, f"{f['idle'] + f['loaded']}/{runs}", f"{f['idle']}/{idle_runs}",
                 f"{f['loaded']}/{loaded_runs}" if loaded_runs else "-"))
if len(rows) == 1:
    print("no test failed")
else:
    widths = [max(len(r[i]) for r in rows) for i in range(len(rows[0]))]
    for r in rows:
        print("  ".join(c.ljust(w) for c, w in zip(r, widths)).rstrip())
print()
for preset, by_run in seconds.items():
    times = " ".join(f"{by_run[r]}" for r in sorted(by_run))
    print(f"{preset}: {len(tests[preset])} tests, {runs} runs, wall time per run (s): {times}")
sys.exit(1 if failures else 0)
EOF
exit
}
