#!/usr/bin/env bash
# The main job on this machine: builds the Windows binaries, then under Wine
# with a private PulseAudio server plays a 2 s sweep into the null sink
# KeloSinkB with kelo-audio.exe while kelo-audio.exe records the sink's
# monitor. Leaves demo-out/roundtrip.wav and demo-out/roundtrip.png and prints
# the measured frequency track, level and delay against what was played.
# Ends by itself; the audio server and Wine are stopped on every way out.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
build="$root/build/demo"
out="$root/demo-out"

echo "== set-up"
bash scripts/setup.sh
echo "== build ($build)"
if [ -f "$build/CMakeCache.txt" ]; then
  cmake "$build" >/dev/null
else
  cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake >/dev/null
fi
ninja -C "$build" kelo_audio kelo-audio >/dev/null

export KELO_RUNTIME_DIR="$build/runtime"
mkdir -p "$KELO_RUNTIME_DIR" "$out"
stop_all() {
  bash tests/fixtures/wine_fixture.sh stop || true
  bash tests/fixtures/pulse_fixture.sh stop || true
}
trap stop_all EXIT
trap 'exit 130' INT TERM
echo "== PulseAudio server and Wine prefix ($KELO_RUNTIME_DIR)"
bash tests/fixtures/pulse_fixture.sh start
bash tests/fixtures/wine_fixture.sh start

echo "== round trip"
/usr/bin/python3 scripts/demo_roundtrip.py --bin "$build/bin" --out "$out"
