#!/usr/bin/env bash
# The stress and fuzz suite, bounded in time, with its figures:
#   parser   the MIDI tap's parser and gates against a reference model (native)
#   writers  many writer processes x threads through qzmidi, a paced reader (native)
#   owners   the owner kill loop and the stalled owner (native)
#   hostile  hostile region contents under the address and undefined sanitizers (asan),
#            in processes of their own and then in the deterministic single-process mode
#   fuzz     libFuzzer on the session parser, the qzcam command line and the audio clock (fuzz)
#
#   scripts/stress.sh [--minutes N] [--short] [--only SUITE,...] [--seed X]
#
# A few minutes by default (--minutes 3); --minutes N stretches every suite
# in proportion; --short is the quick pass CI runs. Builds what it needs
# into build/<preset>. Each suite draws a new seed unless --seed gives one,
# and the summary lists the seeds and how to replay a failed suite. Exit
# status 0 only if every suite passed.
set -euo pipefail
cd "$(dirname "$0")/.."

minutes=3
short=0
only="parser,writers,owners,hostile,fuzz"
seed=0
while [ $# -gt 0 ]; do
  case "$1" in
    --minutes) minutes="$2"; shift 2 ;;
    --short) short=1; shift ;;
    --only) only="$2"; shift 2 ;;
    --seed) seed="$2"; shift 2 ;;
    -h|--help) sed -n '2,16p' "$0"; exit 0 ;;
    *) echo "stress.sh: unknown argument $1 (see --help)" >&2; exit 2 ;;
  esac
done
if ! [[ "$minutes" =~ ^[1-9][0-9]*$ ]]; then
  echo "stress.sh: --minutes wants a whole number of minutes from 1" >&2
  exit 2
fi
wants() { [[ ",$only," == *",$1,"* ]]; }

# Seconds of each suite: the default run's shares of three minutes, scaled.
scale() { echo $(( $1 * minutes / 3 )); }
if [ "$short" -eq 1 ]; then
  parser_streams=1000000; writers_s=5; owners_s=15; stall_trials=2; hostile_s=10; hostile_steps=3000000; fuzz_s=10
else
  parser_streams=$(( 10000000 * minutes / 3 )); writers_s=$(scale 25); owners_s=$(scale 50)
  stall_trials=$(( 5 * minutes / 3 )); hostile_s=$(scale 30); hostile_steps=$(( 30000000 * minutes / 3 )); fuzz_s=$(scale 15)
fi

jobs=${QZ_JOBS:-$(nproc)}
scripts/install-deps.sh
# Quiet when it builds; a build that fails shows what it said and ends the run.
build() {
  local preset=$1; shift
  local said
  said=$(mktemp /tmp/qzstress-build-XXXXXX)
  if ! { cmake --preset "$preset" && cmake --build --preset "$preset" -j "$jobs" --target "$@"; } >"$said" 2>&1; then
    cat "$said" >&2
    rm -f "$said"
    echo "stress.sh: the $preset build failed" >&2
    exit 1
  fi
  rm -f "$said"
}
if wants parser || wants writers || wants owners; then
  build native qzstress_midi_parser qzstress_midi_writers qzstress_owner_kill
fi
wants hostile && build asan qzstress_hostile
wants fuzz && build fuzz session_fuzzer command_line_fuzzer clock_fuzzer

log=$(mktemp /tmp/qzstress-log-XXXXXX)
work=$(mktemp -d /tmp/qzstress-fuzz-XXXXXX)
keep_work=0
cleanup() {
  rm -f "$log"
  [ "$keep_work" -eq 1 ] || rm -rf "$work"
}
trap cleanup EXIT

failed=0
replays=()
# run SUITE COMMAND...: a stress program; a failed one is listed with its
# seed (the first "seed:" figure it printed) and the command that replays it.
run() {
  local suite=$1; shift
  echo "=== $*"
  local out status=0
  out=$(mktemp /tmp/qzstress-run-XXXXXX)
  "$@" 2>&1 | tee "$out" || status=$?
  cat "$out" >>"$log"
  if [ "$status" -ne 0 ]; then
    failed=1
    local seed
    seed=$(sed -n 's/^[a-z-]* seed: \([0-9]*\)$/\1/p' "$out" | head -1)
    replays+=("$suite failed with seed ${seed:-?}: scripts/stress.sh --only $suite --seed ${seed:-?}")
  fi
  rm -f "$out"
}
seed_args=()
[ "$seed" = 0 ] || seed_args=(--seed "$seed")

started=$(date +%s)
wants parser && run parser build/native/bin/qzstress_midi_parser --streams "$parser_streams" "${seed_args[@]}"
wants writers && run writers build/native/bin/qzstress_midi_writers --writers 4 --threads 2 --objects 2 \
  --seconds "$writers_s" "${seed_args[@]}"
wants owners && run owners build/native/bin/qzstress_owner_kill --seconds "$owners_s" --stall-trials "$stall_trials" \
  "${seed_args[@]}"
if wants hostile; then
  # The processes' run interleaves them as the machine schedules them, so
  # its seed need not replay what it found; the deterministic run's does.
  export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1:abort_on_error=1}
  run hostile build/asan/bin/qzstress_hostile --seconds "$hostile_s" "${seed_args[@]}"
  run hostile build/asan/bin/qzstress_hostile --deterministic 1 --steps "$hostile_steps" "${seed_args[@]}"
fi

# Each fuzz target first runs its seed corpus (tests/fuzz/corpus), then new
# inputs for its time; what it finds is kept for replay, and only then.
fuzz() {
  local target=$1 corpus=$2
  local dir="$work/$target"
  mkdir -p "$dir/corpus" "$dir/findings"
  cp "tests/fuzz/corpus/$corpus/"* "$dir/corpus/"
  echo "=== $target"
  local status=0
  build/fuzz/bin/"$target" -max_total_time="$fuzz_s" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$dir/findings/" "$dir/corpus" >"$dir/output" 2>&1 || status=$?
  local runs
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/output" | tail -1)
  local findings
  findings=$(find "$dir/findings" -type f | wc -l)
  {
    echo "fuzz-$target inputs run: ${runs:-0}"
    echo "fuzz-$target corpus: $(find "$dir/corpus" -type f | wc -l) inputs"
    echo "fuzz-$target findings: $findings"
    echo "fuzz-$target time: $fuzz_s s"
    if [ "$status" -eq 0 ] && [ "$findings" -eq 0 ] && [ -n "$runs" ]; then
      echo "fuzz-$target: PASS"
    else
      echo "fuzz-$target: FAIL (status $status; output and findings kept in $dir)"
    fi
  } | tee -a "$log"
  if [ "$status" -ne 0 ] || [ "$findings" -ne 0 ] || [ -z "$runs" ]; then
    grep -E "ERROR|SUMMARY|deadly|Test unit written" "$dir/output" | head -5 || true
    failed=1
    keep_work=1
  fi
}
if wants fuzz; then
  fuzz session_fuzzer session
  fuzz command_line_fuzzer command_line
  fuzz clock_fuzzer clock
fi

echo
echo "=== summary ($(( $(date +%s) - started )) s)"
grep -E " seed: |: (PASS|FAIL)" "$log" || true
for replay in "${replays[@]}"; do echo "replay: $replay"; done
exit "$failed"
