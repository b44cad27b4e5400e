#!/usr/bin/env bash
# Every option a program's own help names must be in its manual page, so an
# option added to a program without a word in its page is caught: kivpack's
# and unkiv's short and long options from --help, and the module's command
# and switch letters from its help screen.
#   man_options.sh BUILD_DIR MAN_DIR
set -uo pipefail
build=$1
man_dir=$2
failed=0

# The roff form of an option: every '-' escaped.
roff() { printf '%s' "$1" | sed 's/-/\\-/g'; }

check() {  # page, options...
  local page=$1 option
  shift
  for option in "$@"; do
    if ! grep -qF -- "$(roff "$option")" "$man_dir/$page"; then
      echo "$page does not mention $option"
      failed=1
    fi
  done
}

for program in kivpack unkiv; do
  help=$("$build/$program" --help) || { echo "$program --help failed"; exit 1; }
  mapfile -t long < <(grep -oE -- '--[a-z][a-z-]*' <<<"$help" | sort -u)
  mapfile -t short < <(grep -oE -- '^ +-[A-Za-z0-9]' <<<"$help" | tr -d ' ' | sort -u)
  check "$program.1" "${long[@]}" "${short[@]}"
  echo "$program.1: ${#long[@]} long and ${#short[@]} short options checked"
done

# The module's help screen lists "x: what it does" in two columns.
screen=$("$build/vuvodo" -? </dev/null)
mapfile -t letters < <(grep -oE '(^| {2,})[a-z]: ' <<<"$screen" | tr -d ' :' | sed 's/^/-/' | sort -u)
[ ${#letters[@]} -ge 15 ] || { echo "found only ${#letters[@]} letters in the module's help screen"; exit 1; }
check vuvodo.1 "${letters[@]}"
echo "vuvodo.1: ${#letters[@]} command and switch letters checked"
exit $failed
