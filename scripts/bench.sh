#!/usr/bin/env bash
# Builds the benchmarks in release mode (build/bench-native, build/bench-win),
# runs the native Google Benchmark suite and the Wine harness on a private
# PulseAudio server, and writes bench/results.md. Not part of the tests.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/setup.sh
# The lock-free queue the two-thread figure is compared with; used only here.
if ! dpkg-query -W -f='${Status}' libboost-dev 2>/dev/null | grep -q "install ok installed"; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends libboost-dev
fi

jobs=$(nproc)
cmake -S bench -B build/bench-native -G Ninja -DCMAKE_BUILD_TYPE=Release >build/bench-native.configure.log
cmake --build build/bench-native -j "$jobs"
cmake -S bench -B build/bench-win -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" >build/bench-win.configure.log
cmake --build build/bench-win -j "$jobs"

out=build/bench-results
mkdir -p "$out"
build/bench-native/core_bench --benchmark_repetitions=7 \
  --benchmark_out="$out/core.json" --benchmark_out_format=json
# The application list and state file again with glibc's mmap threshold raised, which shows
# how much of its growth past 128 KiB of JSON is the allocator's.
MALLOC_MMAP_THRESHOLD_=4194304 MALLOC_TRIM_THRESHOLD_=67108864 \
  build/bench-native/core_bench --benchmark_filter='App|State' --benchmark_repetitions=7 \
  --benchmark_out="$out/core_mmap.json" --benchmark_out_format=json

export KELO_RUNTIME_DIR="$root/build/bench-win/runtime"
mkdir -p "$KELO_RUNTIME_DIR"
stop_servers() {
  bash tests/fixtures/wine_fixture.sh stop || true
  bash tests/fixtures/pulse_fixture.sh stop || true
}
trap stop_servers EXIT
bash tests/fixtures/pulse_fixture.sh start
bash tests/fixtures/wine_fixture.sh start
(cd build/bench-win/bin && bash "$root/scripts/wine-run.sh" ./wine_bench.exe 20 13) | tee "$out/wine.txt"

/usr/bin/python3 bench/make_results.py "$out" > bench/results.md
cat bench/results.md
