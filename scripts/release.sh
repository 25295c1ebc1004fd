#!/usr/bin/env bash
# Builds what a release ships (the presets "release" and "release-windows":
# RelWithDebInfo, no tests) and writes every artifact into out/release/:
#
#   Quazelle-<version>.zip                        the Max package folder Quazelle/
#   quazelle[v<version>](Linux-amd64-32).dek      the Pd library folder quazelle/ (deken)
#     .dek.sha256, .dek.txt                       its checksum and objects file
#   quazelle[v<version>](Sources).dek             the sources of HEAD (deken), same two files
#   quazelle-reader-<version>-linux-x86_64.tar.gz the reader SDK for Linux
#   quazelle-reader-<version>-windows-x64.zip     the reader SDK for Windows
#   quazelle-<version>-py3-none-manylinux_2_<n>_x86_64.whl, ...-win_amd64.whl
#                                                 the Python package with each SDK's library
#                                                 (also in the SDK's python/)
#   Quazelle-<version>-symbols.zip                the debug info split off every binary above
#   SHA256SUMS                                    over all of them
#
# Every binary is stripped and names its debug file (.gnu_debuglink); the
# symbols ZIP keeps the Linux ones by build id. QZ_PACKAGE_WEBSITE, when
# set, becomes the web site of the Max package and the Pd help patches;
# QZ_JOBS caps the parallel build jobs.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

scripts/install-deps.sh

jobs=${QZ_JOBS:-$(nproc)}
for preset in release release-windows; do
  echo "=== $preset"
  cmake --preset "$preset" -DQZ_PACKAGE_WEBSITE="${QZ_PACKAGE_WEBSITE:-}" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
done

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/release/CMakeCache.txt)
windows_version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/release-windows/CMakeCache.txt)
if [ -z "$version" ] || [ "$version" != "$windows_version" ]; then
  echo "release.sh: the two builds disagree on the version ('$version', '$windows_version')" >&2
  exit 1
fi

# Each install component into a folder of its own, as a user would install it.
stage=build/release-stage
rm -rf "$stage"
cmake --install build/release-windows --component max --prefix "$repo/$stage/max" >/dev/null
cmake --install build/release --component pd --prefix "$repo/$stage/pd" >/dev/null
cmake --install build/release --component sdk --prefix "$repo/$stage/sdk-linux" >/dev/null
cmake --install build/release-windows --component sdk --prefix "$repo/$stage/sdk-windows" >/dev/null

if [ -n "$(git status --porcelain --untracked-files=no)" ]; then
  echo "release.sh: note: the sources package is HEAD ($(git rev-parse --short HEAD)); uncommitted changes are not in it" >&2
fi

/usr/bin/python3 scripts/release_pack.py --version "$version" --stage "$stage" --out out/release
