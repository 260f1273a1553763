#!/usr/bin/env bash
# Builds the shipped binaries in the Windows tree (the same files the Wine
# tests run on) and writes the release into dist/:
#   kelo_audio.dll, KELO-Zizuzevaz.exe, kelo-audio.exe   without debug information
#   kelo_audio.pdb, KELO-Zizuzevaz.pdb, kelo-audio.pdb   their symbols, matched by the CodeView record
#   kelo-audio-check.zip                                 the check kit: kelo-audio.exe and kelo_audio.dll
#   SHA256SUMS                                           of every other file, as sha256sum -c reads it
#
#   bash scripts/package.sh [BUILD_DIR [DIST_DIR]]       (build/win, dist)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build/win}"
dist="${2:-$root/dist}"
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" >"$build.configure.log" 2>&1 || {
    cat "$build.configure.log"; exit 1; }
fi
cmake --build "$build" -j "$(nproc)" --target kelo_audio kelo_launcher kelo-audio kelo_audio_check_kit

binaries=(kelo_audio.dll KELO-Zizuzevaz.exe kelo-audio.exe)
rm -rf "$dist"
mkdir -p "$dist"
for name in "${binaries[@]}"; do
  cp "$build/bin/$name" "$build/bin/${name%.*}.pdb" "$dist/"
done
# Stored without folders or extra attributes: unzipped, the two files lie side by side.
(cd "$dist" && zip -q -X kelo-audio-check.zip kelo-audio.exe kelo_audio.dll)
(cd "$dist" && sha256sum -- *.dll *.exe *.pdb *.zip > SHA256SUMS)
echo "dist: $(cd "$dist" && ls | tr '\n' ' ')(build $(cat "$build/kelo_build_id.txt"))"
