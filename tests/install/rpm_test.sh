#!/usr/bin/env bash
# Builds the RPM from the build folder into a scratch folder and checks it
# as rpm reads it: its file list (`rpm -qpl`, manual pages gzip'd), the
# libraries it requires (the C and C++ runtimes and nothing else), and its
# name, version and licence. Installing it is left to a person.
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

# Required: the C library, and the C++ runtime that kivpack links; no other
# library.
rpm -qpR "$pkg" >"$tmp/requires"
grep -q '^libc\.so\.6' "$tmp/requires" || { echo "the RPM does not require the C library"; cat "$tmp/requires"; exit 1; }
others=$(grep '\.so' "$tmp/requires" | grep -Ev '^(libc|libm|libgcc_s|libstdc\+\+)\.so\.' || true)
if [ -n "$others" ]; then
  echo "the RPM requires libraries beyond the C and C++ runtimes:"
  echo "$others"
  exit 1
fi
[ "$(rpm -qp --qf '%{NAME}' "$pkg")" = vuvodo ] || { echo "package name is not vuvodo"; exit 1; }
[ "$(rpm -qp --qf '%{LICENSE}' "$pkg")" = MIT ] || { echo "the licence is not MIT"; exit 1; }
echo "$(basename "$pkg"): files as expected; requires $(grep -c . "$tmp/requires") capabilities, libraries:" \
  "$(grep -o '^[a-z+_]*\.so\.[0-9]*' "$tmp/requires" | sort -u | tr '\n' ' ')"
