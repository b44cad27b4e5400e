#!/usr/bin/env bash
# Every manual page must pass the formatter's lint without a single message:
# mandoc's full lint where it is installed (scripts/setup.sh installs it),
# else groff's warnings. A message is a fault a reader would see (a broken
# macro, an empty paragraph, a missing date).
#   man_lint.sh MAN_DIR
set -uo pipefail
man_dir=$1
pages=("$man_dir"/*.1)
[ -e "${pages[0]}" ] || { echo "no manual pages in $man_dir"; exit 1; }

if command -v mandoc >/dev/null; then
  lint() { mandoc -Tlint -Wall "$1" 2>&1; }
  echo "linting with mandoc -Tlint -Wall"
elif command -v groff >/dev/null; then
  lint() { groff -man -ww -z "$1" 2>&1; }
  echo "linting with groff -man -ww -z (mandoc is not installed)"
else
  echo "SKIP: neither mandoc nor groff is installed"
  exit 77
fi

failed=0
for page in "${pages[@]}"; do
  out=$(lint "$page")
  rc=$?
  if [ -n "$out" ] || [ $rc -ne 0 ]; then
    echo "$page (exit $rc):"
    echo "$out"
    failed=1
  else
    echo "$(basename "$page"): clean"
  fi
done
exit $failed
