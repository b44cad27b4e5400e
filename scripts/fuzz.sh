#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer, replays the kept regression inputs, writes the
# seed corpus and gives every target a bounded run. Any finding makes the
# script exit non-zero (after the other targets have had their run); the
# input that caused it lands in $FUZZ_BUILD/fuzz/findings/. Inputs kept in
# fuzz/regressions/<target>/ are replayed first.
#   FUZZ_SECONDS  seconds per target (default 60)
#   FUZZ_WORKERS  fuzzing processes per target (default 1)
#   FUZZ_BUILD    build directory (default build-fuzz)
#   JOBS          parallel build jobs (default: the number of cores)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${FUZZ_SECONDS:-60}
workers=${FUZZ_WORKERS:-1}
build=${FUZZ_BUILD:-build-fuzz}
jobs=${JOBS:-$(nproc)}
targets=$(grep -E '^[a-z_]+$' fuzz/targets)

cmake -S . -B "$build" -DVUVODO_FUZZ=ON -DVUVODO_TESTS=OFF -DVUVODO_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build" -j "$jobs" --target make_seeds $(for t in $targets; do echo "fuzz_$t"; done)

out="$build/fuzz"
mkdir -p "$out/findings"
"$out/make_seeds" "$out/seeds"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
for t in $targets; do
  if [ -d "fuzz/regressions/$t" ] && [ -n "$(ls -A "fuzz/regressions/$t")" ]; then
    echo "== fuzz_$t: regression inputs"
    "$out/fuzz_$t" -runs=1 "fuzz/regressions/$t"/*
  fi
done

status=0
for t in $targets; do
  echo "== fuzz_$t: $seconds s, $workers worker(s)"
  mkdir -p "$out/corpus/$t"
  log="$out/fuzz_$t.log"
  flags=(-max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -print_final_stats=1
         -artifact_prefix="$out/findings/$t-")
  if [ "$workers" -gt 1 ]; then
    flags+=(-fork="$workers" -ignore_crashes=0)
  fi
  if "$out/fuzz_$t" "${flags[@]}" "$out/corpus/$t" "$out/seeds/$t" >"$log" 2>&1; then
    grep -E '^stat::number_of_executed_units|^#[0-9]+: cov' "$log" | tail -1 || true
  else
    status=1
    echo "fuzz_$t found a fault; see $log and $out/findings/"
    grep -E 'ERROR|SUMMARY|disagree|runtime error' "$log" | head -5 || true
  fi
done
exit $status
