#!/usr/bin/env bash
# Builds the benchmarks in release mode (build/bench-native, build/bench-win),
# runs the native Google Benchmark suite, the Wine harness and the tool's
# memory over long commands on a private PulseAudio server, and writes
# bench/results.md. Not part of the tests.
#
#   bash scripts/bench.sh               everything
#   bash scripts/bench.sh tool-memory   only the tool's memory rows, updated in place
#   bash scripts/bench.sh streams [DLL] only the open, close and idle-CPU rows of a render and a
#                                       capture stream, on the bench tree's DLL or on DLL (such as
#                                       dist/kelo_audio.dll), printed and kept in build/bench-results/streams.txt
#   bash scripts/bench.sh round-trip    only the round trip in both shapes, updated in place
# KELO_TOOL_MEMORY_SECONDS sets how long each command of that stage runs (300).
# KELO_BENCH_OTHER_DLL names a second build of kelo_audio.dll in
# build/bench-win/bin whose round trips run in the same turns as ours.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
stage="${1:-all}"
case "$stage" in
  all|tool-memory|streams|round-trip) ;;
  *) echo "usage: scripts/bench.sh [tool-memory | streams [DLL] | round-trip]" >&2; exit 2 ;;
esac
bash scripts/setup.sh
# The lock-free queue the two-thread figure is compared with; used only here.
if ! dpkg-query -W -f='${Status}' libboost-dev 2>/dev/null | grep -q "install ok installed"; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends libboost-dev
fi

jobs=$(nproc)
out=build/bench-results
mkdir -p "$out"
if [ "$stage" = all ]; then
  cmake -S bench -B build/bench-native -G Ninja -DCMAKE_BUILD_TYPE=Release >build/bench-native.configure.log
  cmake --build build/bench-native -j "$jobs"
fi
# A tree configured before the Windows build moved to clang starts its cache afresh.
if [ -f build/bench-win/CMakeCache.txt ] && ! grep -q '^CMAKE_CXX_COMPILER:.*clang' build/bench-win/CMakeCache.txt; then
  rm -rf build/bench-win/CMakeCache.txt build/bench-win/CMakeFiles
fi
cmake -S bench -B build/bench-win -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" >build/bench-win.configure.log
if [ "$stage" = streams ]; then
  cmake --build build/bench-win -j "$jobs" --target wine_bench kelo_audio
else
  cmake --build build/bench-win -j "$jobs"
fi

if [ "$stage" = all ]; then
  build/bench-native/core_bench --benchmark_repetitions=7 \
    --benchmark_out="$out/core.json" --benchmark_out_format=json
  # The application list and state file again with glibc's mmap threshold raised, which shows
  # how much of its growth past 128 KiB of JSON is the allocator's.
  MALLOC_MMAP_THRESHOLD_=4194304 MALLOC_TRIM_THRESHOLD_=67108864 \
    build/bench-native/core_bench --benchmark_filter='App|State' --benchmark_repetitions=7 \
    --benchmark_out="$out/core_mmap.json" --benchmark_out_format=json
fi

export KELO_RUNTIME_DIR="$root/build/bench-win/runtime"
mkdir -p "$KELO_RUNTIME_DIR"
stop_servers() {
  bash tests/fixtures/wine_fixture.sh stop || true
  bash tests/fixtures/pulse_fixture.sh stop || true
}
trap stop_servers EXIT
bash tests/fixtures/pulse_fixture.sh start
bash tests/fixtures/wine_fixture.sh start
if [ "$stage" = streams ]; then
  # The harness beside the DLL to measure, in a folder of their own.
  rm -rf "$out/streams" && mkdir -p "$out/streams"
  cp build/bench-win/bin/wine_bench.exe "${2:-build/bench-win/bin/kelo_audio.dll}" "$out/streams/"
  (cd "$out/streams" && bash "$root/scripts/wine-run.sh" ./wine_bench.exe 20 13 streams) | tee "$out/streams.txt"
  exit 0
fi
if [ "$stage" = all ]; then
  (cd build/bench-win/bin && bash "$root/scripts/wine-run.sh" ./wine_bench.exe 20 13) | tee "$out/wine.txt"
  (cd build/bench-win/bin && bash "$root/scripts/wine-run.sh" ./startup_bench.exe 64 50) | tee -a "$out/wine.txt"
fi

# The round trip in both shapes, three runs of 7 trials each, with the load
# average after each run.
if [ "$stage" = all ] || [ "$stage" = round-trip ]; then
  rm -f "$out"/round_trip_*.txt
  for run in 1 2 3; do
    (cd build/bench-win/bin && bash "$root/scripts/wine-run.sh" ./wine_bench.exe 20 13 round-trip 7 \
      ${KELO_BENCH_OTHER_DLL:+"$KELO_BENCH_OTHER_DLL"}) >"$out/round_trip_$run.txt"
    echo "load=$(cut -d' ' -f1 /proc/loadavg)" >>"$out/round_trip_$run.txt"
    grep -c '_ms=' "$out/round_trip_$run.txt" | sed "s/^/round trip run $run: figures: /"
  done
  if [ "$stage" = round-trip ]; then
    /usr/bin/python3 bench/make_results.py --round-trip "$out" bench/results.md
    cat bench/results.md
    exit 0
  fi
fi

# The tool's memory over long commands, side by side: tone and play on the
# default output (mixed there), record from the default input. The harness
# samples each kelo-audio.exe every 10 s as GetProcessMemoryInfo reports it.
seconds="${KELO_TOOL_MEMORY_SECONDS:-300}"
sox -q -n -r 48000 -b 16 -c 2 "$KELO_RUNTIME_DIR/long.wav" synth "$((seconds + 5))" sine 440 sine 660 vol 0.25
watch_tool() {  # name, kelo-audio arguments...
  local name=$1; shift
  (cd build/bench-win/bin && bash "$root/scripts/wine-run.sh" ./tool_memory.exe 10 kelo-audio.exe "$@") \
    >"$out/tool_memory_$name.txt"
}
watch_tool tone tone --hz 440 --seconds "$seconds" --dbfs -20 &
tone_pid=$!
watch_tool play play "Z:$(echo "$KELO_RUNTIME_DIR/long.wav" | tr / '\\')" &
play_pid=$!
watch_tool record record --default-input --seconds "$seconds" "Z:$(echo "$KELO_RUNTIME_DIR/long-record.wav" | tr / '\\')" &
record_pid=$!
wait "$tone_pid" "$play_pid" "$record_pid"
rm -f "$KELO_RUNTIME_DIR/long.wav" "$KELO_RUNTIME_DIR/long-record.wav"
cat "$out"/tool_memory_*.txt | grep -c '^t=' | sed 's/^/tool memory samples: /'

if [ "$stage" = all ]; then
  # Ducking on the tests' fake session objects: a new session's lowering.
  (cd build/bench-win/bin && bash "$root/scripts/wine-run.sh" ./duck_report_bench.exe 200 40) | tee -a "$out/wine.txt"
  /usr/bin/python3 bench/make_results.py "$out" > bench/results.md
else
  /usr/bin/python3 bench/make_results.py --tool-memory "$out" bench/results.md
fi
cat bench/results.md
