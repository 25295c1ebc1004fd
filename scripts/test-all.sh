#!/usr/bin/env bash
# Installs what is missing, then builds every preset and runs all of its tests:
# native, address + undefined sanitizers, thread sanitizer, Windows
# (mingw-w64 cross-build, tests under Wine), windows-sdk when the vendor Max
# SDK is at hand (MAX_SDK_DIR, or else the nearest shared/max-sdk-base beside
# the checkout or a folder above it: the plug-ins built against it, their
# tests under Wine), then the release (scripts/release.sh into out/release/
# and the tests of those files, "release"; after "windows", whose plug-in
# tests it runs on the released externals), and then the short pass of the
# fuzz targets (the "fuzz" preset, through scripts/stress.sh).
set -euo pipefail
start_dir=$PWD
repo_dir=$(cd "$(dirname "$0")/.." && pwd)
if [ -z "${MAX_SDK_DIR:-}" ]; then
  # Without MAX_SDK_DIR: the nearest shared/max-sdk-base beside the repository
  # or a folder above it, then the same from the folder we were started in.
  for base in "$repo_dir" "$start_dir"; do
    dir=$base
    while [ -z "${MAX_SDK_DIR:-}" ] && [ "$dir" != / ]; do
      dir=$(dirname "$dir")
      if [ -d "$dir/shared/max-sdk-base/c74support" ]; then
        MAX_SDK_DIR=$dir/shared/max-sdk-base
      fi
    done
  done
  if [ -n "${MAX_SDK_DIR:-}" ]; then
    echo "vendor Max SDK: $MAX_SDK_DIR"
  else
    echo "vendor Max SDK: none found (no shared/max-sdk-base beside $repo_dir, $start_dir or a folder above them); windows-sdk is not built"
  fi
fi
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
  presets+=(release fuzz)
fi
for preset in "${presets[@]}"; do
  if [ "$preset" = release ]; then
    # What a user downloads: scripts/release.sh writes out/release/, and the
    # tests check those files (the plug-in tests run from the windows build).
    echo "=== release"
    QZ_JOBS=$jobs scripts/release.sh
    version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/release/CMakeCache.txt)
    /usr/bin/python3 tests/release/release_test.py --release out/release --version "$version" \
      --website "${QZ_PACKAGE_WEBSITE:-}" --windows-build build/windows --tools build/release/bin
    continue
  fi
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
