#!/usr/bin/env bash
# Installs what is missing, then builds every preset and runs all of its tests:
# native, address + undefined sanitizers, thread sanitizer, and Windows
# (mingw-w64 cross-build, tests under Wine).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

jobs=$(nproc)
presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(native asan tsan windows)
for preset in "${presets[@]}"; do
  echo "=== $preset"
  cmake --preset "$preset"
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
done
