#!/usr/bin/env bash
# Builds the RPM from the build folder into a scratch folder and checks it
# as rpm reads it: its file list (`rpm -qpl`, manual pages gzip'd), the
# libraries it requires (those the programs need, the C library among
# them), and its name and licence. Installing it is left to a person.
#   rpm_test.sh BUILD_DIR EXPECTED_FILE_LIST
set -euo pipefail
build=$1
expected=$2
for tool in "${CPACK:-cpack}" rpmbuild rpm; do
  if ! command -v $tool >/dev/null; then
    echo "SKIP: $tool is not installed, so no RPM can be built or read"
    exit 77
  fi
done
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

"${CPACK:-cpack}" -G RPM --config "$build/CPackConfig.cmake" -B "$tmp" >"$tmp/cpack.log" 2>&1 || { cat "$tmp/cpack.log"; exit 1; }
rpms=("$tmp"/vuvodo-*.rpm)
[ -e "${rpms[0]}" ] || { echo "cpack made no vuvodo-*.rpm"; cat "$tmp/cpack.log"; exit 1; }
pkg=${rpms[0]}

# The files (not the folders the package owns), as installed.
sed 's|^\(usr/share/man/.*\.1\)$|\1.gz|; s|^|/|' "$expected" | sort >"$tmp/want"
rpm -qp --qf '[%{FILEMODES:perms} %{FILENAMES}\n]' "$pkg" | awk '$1 !~ /^d/ {print $2}' | sort >"$tmp/got"
if ! diff -u "$tmp/want" "$tmp/got"; then
  echo "the RPM's files differ from $expected (manual pages gzip'd)"
  exit 1
fi
rpm -qpl "$pkg" >"$tmp/list"
grep -qx /usr/bin/kivpack "$tmp/list" || { echo "rpm -qpl does not list /usr/bin/kivpack"; exit 1; }

# Required: the C library, and exactly the libraries the two programs
# need (the C++ runtime for kivpack; a sanitizer build's runtime too).
rpm -qpR "$pkg" >"$tmp/requires"
grep -q '^libc\.so\.6' "$tmp/requires" || { echo "the RPM does not require the C library"; cat "$tmp/requires"; exit 1; }
grep -o '^[^(]*\.so[.0-9]*' "$tmp/requires" | sort -u >"$tmp/required"
readelf -dW "$build/kivpack" "$build/unkiv" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort -u >"$tmp/needed"
if ! diff -u "$tmp/needed" "$tmp/required"; then
  echo "the RPM requires other libraries than kivpack and unkiv need"
  exit 1
fi
[ "$(rpm -qp --qf '%{NAME}' "$pkg")" = vuvodo ] || { echo "package name is not vuvodo"; exit 1; }
[ "$(rpm -qp --qf '%{LICENSE}' "$pkg")" = MIT ] || { echo "the licence is not MIT"; exit 1; }
echo "$(basename "$pkg"): files as expected; requires the libraries kivpack and unkiv need:" \
  "$(tr '\n' ' ' <"$tmp/required")"
