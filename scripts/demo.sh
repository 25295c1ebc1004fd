#!/usr/bin/env bash
# The whole system end to end, checked: the stand-in host loads the real
# qzmain~ and qzmidi plug-in files and plays demo/session.txt (a 440 Hz sine
# and each frame's session number, in 64-frame blocks at 48 kHz, paced in
# real time, with notes and controllers on qzmidi 1 and qzmidi 2 between
# blocks); qzcapture, in another process, records three seconds of it; then
# the capture is checked against what was played: duration, sample rate,
# frames lost (0), and each MIDI event's frame against the frame at which it
# was played (0 frames of error).
#
#   scripts/demo.sh [OUTPUT_DIR]     (default out/demo)
#
# Writes OUTPUT_DIR/capture.wav, capture.mid and summary.json, and a picture
# of them, capture.png (scripts/plot_capture.py). Builds what it
# needs into build/demo (native). Needs root or sudo only to install missing
# packages (scripts/install-deps.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-out/demo}
build=build/demo
seconds=3

scripts/install-deps.sh

echo "== building into $build"
cmake --preset native -B "$build" -DQZ_BUILD_TESTS=OFF -DQZ_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target qzrun qzcapture qzstat qzmain_plugin qzmidi_plugin
bin=$build/bin

mkdir -p "$out"
# A section namespace of the demo's own (see README, sections on POSIX),
# emptied before and after, so that nothing else meets these regions.
export QZ_SESSION=demo
shm_prefix=/dev/shm/qz-u$(id -u)-$QZ_SESSION-
rm -f "$shm_prefix"*

runner_pid=
cleanup() {
  if [ -n "$runner_pid" ] && kill -0 "$runner_pid" 2>/dev/null; then kill "$runner_pid" 2>/dev/null || true; fi
  rm -f "$shm_prefix"*
}
trap cleanup EXIT

echo "== playing demo/session.txt through qzmain~ and qzmidi 1, 2 (qzrun, in the background)"
"$bin/qzrun" demo/session.txt &
runner_pid=$!

echo "== recording ${seconds} s with qzcapture, in another process"
"$bin/qzcapture" --overwrite --seconds "$seconds" --wav "$out/capture.wav" --midi "$out/capture.mid" --json \
  > "$out/summary.json"
wait "$runner_pid"
runner_pid=

echo "== regions after the run (qzstat)"
"$bin/qzstat" || true

# Drawn before the check, so that a capture that fails it leaves its picture too.
echo "== drawing the capture (scripts/plot_capture.py)"
scripts/plot_capture.py "$out/capture.wav" "$out/capture.mid" "$out/capture.png"

echo "== checking the capture against the session"
/usr/bin/python3 demo/check_capture.py demo/session.txt "$out/capture.wav" "$out/capture.mid" \
  "$out/summary.json" "$seconds"
out_abs=$(cd "$out" && pwd)
echo "== wrote $out_abs/capture.wav and $out_abs/capture.mid (summary: $out_abs/summary.json)"
echo "== drew both channels and every MIDI event, port by port, in $out_abs/capture.png"
