#!/usr/bin/env bash
# Installs what is missing, builds every configuration and runs all tests in
# one ctest run: the native core (plain, ASan+UBSan, TSan), the fuzz targets
# for a bounded time, and the Windows programs under Wine.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/setup.sh

jobs=$(nproc)
configure() {  # folder, cmake arguments...
  local dir=$1; shift
  cmake -S . -B "build/$dir" -G Ninja "$@" >"build/$dir.configure.log" 2>&1 || {
    cat "build/$dir.configure.log"; return 1; }
}
mkdir -p build
# A Windows tree configured before it was built with clang starts its cache afresh.
if [ -f build/win/CMakeCache.txt ] && ! grep -q '^CMAKE_CXX_COMPILER:.*clang' build/win/CMakeCache.txt; then
  rm -rf build/win/CMakeCache.txt build/win/CMakeFiles
fi
configure native -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELO_TEST_PREFIX=native
configure native-asan -DCMAKE_BUILD_TYPE=Debug -DKELO_SANITIZE=address -DKELO_TEST_PREFIX=asan
configure native-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELO_SANITIZE=thread -DKELO_TEST_PREFIX=tsan
configure fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DKELO_FUZZ=ON -DKELO_TEST_PREFIX=fuzz
configure win -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
for dir in native native-asan native-tsan fuzz win; do
  cmake --build "build/$dir" -j "$jobs"
done
# The release from the Windows tree the tests run on (dist/, checked by win.package.dist).
bash scripts/package.sh build/win dist

# One ctest run over every build tree.
cat > build/CTestTestfile.cmake <<'LIST'
subdirs("native" "native-asan" "native-tsan" "fuzz" "win")
LIST
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# Workers given up after a start-up time-out may still be ending at exit.
export TSAN_OPTIONS="halt_on_error=1:report_thread_leaks=0"
ctest --test-dir build -j "$jobs" --output-on-failure "$@"
