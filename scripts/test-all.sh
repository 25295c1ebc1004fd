#!/usr/bin/env bash
# Installs what is missing, then builds every preset and runs all of its tests:
# native, address + undefined sanitizers, thread sanitizer, and Windows
# (mingw-w64 cross-build, tests under Wine); then the short pass of the fuzz
# targets (the "fuzz" preset, through scripts/stress.sh). QZ_JOBS caps the
# parallel jobs (all cores by default).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

jobs=${QZ_JOBS:-$(nproc)}
presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(native asan tsan windows fuzz)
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
done
