#!/usr/bin/env bash
# Runs the module under valgrind's memcheck on whole runs over an SFX of a
# folder (the shared corpus by default): a full extraction, the same again
# over the extracted files (each then skipped), a test, a listing, and
# runs over a garbled SFX with file specifications and wrong passwords. Fails on any memory error and
# on any block that is lost (definitely, indirectly or possibly). Blocks
# still reachable at exit are expected: the copies of the file
# specifications live for the whole run and are never freed.
#   BUILD   build directory with vuvodo and kivpack (default build)
#   SOURCE  folder to pack (default ../shared/corpus)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build}
source_dir=${SOURCE:-../shared/corpus}
for tool in "$build/kivpack" "$build/vuvodo"; do
  [ -x "$tool" ] || { echo "valgrind_check: $tool is missing; build first" >&2; exit 2; }
done
command -v valgrind >/dev/null || { echo "valgrind_check: valgrind is not installed" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/kivpack" -q -6 "$work/sfx" "$source_dir/."
printf 'secret\n' > "$work/pw"
"$build/kivpack" -q -6 --password-file "$work/pw" "$work/sfx-garbled" "$source_dir/."

status=0
check() {  # check NAME EXPECTED-EXIT SFX ARGS...
  local name=$1 expected=$2 sfx=$3
  shift 3
  local log="$work/$name.valgrind"
  set +e
  (cd "$work" && valgrind --quiet --error-exitcode=99 --leak-check=full \
     --show-leak-kinds=definite,indirect,possible --errors-for-leak-kinds=definite,indirect,possible \
     --log-file="$log" "$sfx" "$@" </dev/null >"$work/$name.out")
  local code=$?
  set -e
  if [ "$code" -ne "$expected" ] || [ -s "$log" ]; then
    echo "valgrind_check: $name: exit code $code (expected $expected)"
    cat "$log"
    tail -n 3 "$work/$name.out"
    status=1
  else
    echo "valgrind_check: $name: clean"
  fi
}

check extract 0 "$work/sfx" -x -y out/
check extract-again-skip-existing 0 "$work/sfx" -x -n out/
check test 0 "$work/sfx" -t
check list 0 "$work/sfx" -v
check garbled-selected 0 "$work/sfx-garbled" -x -y -gsecret sel/ '*.txt' '*.c' '*.*'
check garbled-no-password 1 "$work/sfx-garbled" -t  # each garbled entry without a password is an error
check wrong-password 1 "$work/sfx-garbled" -t -gwrong

if [ "$status" -eq 0 ]; then
  # The extraction must be whole, or a clean run proves little.
  diff -r "$source_dir" "$work/out" >/dev/null || { echo "valgrind_check: extracted files differ"; status=1; }
fi
exit $status
