#!/usr/bin/env bash
# Installs, from Debian's packages, whatever the build and the tests need and
# this machine lacks. Needs root (or sudo) only when something is missing.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  wine wine64
  libsndfile1-dev python3 python3-mido python3-numpy sox
  nlohmann-json3-dev  # the tools' JSON (header only, natively and for mingw-w64)
  puredata-core puredata-dev
  libjack-jackd2-dev libzita-resampler-dev
  jackd2 jack-capture  # qzjack's tests: a dummy-driver server, and JACK's own clients recording
  libsamplerate0-dev   # the resampler benchmark's peer of zita-resampler
  clang libclang-rt-14-dev
  python3-matplotlib python3-soundfile  # scripts/plot_capture.py (with python3-mido, python3-numpy)
  llvm lld   # llvm-dlltool makes the Visual Studio import library; lld links the test consumer against it
  python3-pefile  # the release tests read the version resource of each Windows binary
  python3-pip python3-venv  # pip install of the quazelle package into a bare venv, and its test
  gdb  # the release tests find the symbols of a stripped library as the symbols ZIP's README.txt says
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev  # the GStreamer plug-in (gst/); the first holds the check library
  gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-base-apps gstreamer1.0-plugins-good
  gstreamer1.0-plugins-bad timgm6mb-soundfont  # its tests: gst-launch, gst-discoverer, the muxers and RTP, fluiddec
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
# Another install may hold the package lock (two builds on one machine): wait
# for it rather than fail.
lock_wait=(-o DPkg::Lock::Timeout=600)
$sudo apt-get "${lock_wait[@]}" update
$sudo apt-get "${lock_wait[@]}" install -y --no-install-recommends "${missing[@]}"
