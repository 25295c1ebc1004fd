#!/usr/bin/env bash
# Installs what is missing, then builds every preset and runs all of its tests:
# native, address + undefined sanitizers, thread sanitizer, Windows
# (mingw-w64 cross-build, tests under Wine), when MAX_SDK_DIR names the
# vendor Max SDK windows-sdk (the plug-ins built against it, their tests
# under Wine), and then the short pass of the fuzz targets (the "fuzz"
# preset, through scripts/stress.sh).
set -euo pipefail
if [ -n "${MAX_SDK_DIR:-}" ]; then
  # As the caller meant it, before we change folder; the preset reads it from
  # the environment, and CMake wants it absolute.
  if [ ! -d "$MAX_SDK_DIR/c74support" ]; then
    echo "MAX_SDK_DIR=$MAX_SDK_DIR does not hold the vendor Max SDK (no c74support/ in it)" >&2
    exit 2
  fi
  MAX_SDK_DIR=$(cd "$MAX_SDK_DIR" && pwd)
  export MAX_SDK_DIR
fi
cd "$(dirname "$0")/.."

scripts/install-deps.sh

# QZ_JOBS caps the parallel jobs on a shared machine (all cores by default).
jobs=${QZ_JOBS:-$(nproc)}
presets=("$@")
if [ ${#presets[@]} -eq 0 ]; then
  presets=(native asan tsan windows)
  [ -z "${MAX_SDK_DIR:-}" ] || presets+=(windows-sdk)
  presets+=(fuzz)
fi
for preset in "${presets[@]}"; do
  if [ "$preset" = fuzz ]; then
    echo "=== fuzz"
    QZ_JOBS=$jobs scripts/stress.sh --short --only fuzz
    continue
  fi
  echo "=== $preset"
  cmake --preset "$preset"
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
  if [ "$preset" = windows ]; then
    # The Max package a user installs: out/windows/Quazelle and its ZIP.
    cmake --install "build/$preset"
  fi
done
