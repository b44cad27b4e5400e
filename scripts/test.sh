#!/usr/bin/env bash
# Every test of the project, from a fresh checkout: installs what is missing,
# builds in fresh build directories, runs the whole suite, runs it again
# built by clang (release) and under AddressSanitizer and
# UndefinedBehaviorSanitizer, then gives each fuzz target a bounded run.
#   FUZZ_SECONDS  seconds per fuzz target (default 20; 0 skips fuzzing)
#   JOBS          parallel build and test jobs (default: the number of cores)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=${JOBS:-$(nproc)}

bash scripts/setup.sh

echo "== formatting"
bash scripts/check_format.sh

echo "== build and test (release)"
rm -rf build-test
cmake -S . -B build-test -DCMAKE_BUILD_TYPE=Release -DVUVODO_WERROR=ON >/dev/null
cmake --build build-test -j "$jobs"
ctest --test-dir build-test -j "$jobs" --output-on-failure

echo "== build and test (clang, release)"
rm -rf build-clang
# The modules of the other targets come from their own cross compilers
# whatever the host's compiler is: the release run above has built and run
# exactly these, so this run leaves them out.
cmake -S . -B build-clang -DCMAKE_BUILD_TYPE=Release -DVUVODO_WERROR=ON -DVUVODO_CROSS=OFF \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build build-clang -j "$jobs"
ctest --test-dir build-clang -j "$jobs" --output-on-failure

echo "== build and test (address and undefined-behaviour sanitizers)"
rm -rf build-asan
# The modules of the other targets are not built with the sanitizers, and
# the release run above has run them already.
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVUVODO_WERROR=ON -DVUVODO_SANITIZE=ON -DVUVODO_CROSS=OFF >/dev/null
cmake --build build-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan -j "$jobs" --output-on-failure

if [ -x scripts/fuzz.sh ] && [ "${FUZZ_SECONDS:-20}" != 0 ]; then
  echo "== fuzz targets, ${FUZZ_SECONDS:-20} s each"
  FUZZ_SECONDS=${FUZZ_SECONDS:-20} bash scripts/fuzz.sh
fi
echo "== all tests passed"
