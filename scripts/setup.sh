#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks for building and testing, and
# makes the Debian 13 root of the second Wine. Idempotent.
set -euo pipefail
packages=(
  cmake ninja-build g++ g++-mingw-w64-x86-64-posix mingw-w64-tools
  googletest libgtest-dev libbenchmark-dev
  wine64 wine pulseaudio pulseaudio-utils
  python3-pefile unicode-data xvfb xdotool x11-apps imagemagick sox
  clang libclang-rt-14-dev librsvg2-bin icoutils python3-numpy libboost-dev
  nlohmann-json3-dev debootstrap bubblewrap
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
# The second Wine (Debian 13's Wine 10) runs inside a trixie root of this
# build folder; without it the set-up fails rather than skip that Wine.
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
bash "$here/wine10-root.sh" "${KELO_WINE10_ROOT:-$(dirname "$here")/build/trixie-root}" || {
  echo "setup.sh: the Debian 13 root for Wine 10 could not be made (above)" >&2; exit 1; }
