#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks for building and testing. Idempotent.
set -euo pipefail
packages=(
  cmake ninja-build g++ g++-mingw-w64-x86-64-posix mingw-w64-tools
  googletest libgtest-dev libbenchmark-dev
  wine64 wine pulseaudio pulseaudio-utils
  python3-pefile unicode-data xvfb xdotool x11-apps imagemagick sox
  clang libclang-rt-14-dev librsvg2-bin icoutils python3-numpy libboost-dev
  nlohmann-json3-dev
  lld llvm zip
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
