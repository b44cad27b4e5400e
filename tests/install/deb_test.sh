#!/usr/bin/env bash
# Builds the Debian package from the build folder into a scratch folder and
# checks its file list (manual pages gzip'd, as Debian keeps them), its
# dependencies, and what lintian says of it. Installing it is left to a
# person (tests never install system packages).
#   deb_test.sh BUILD_DIR EXPECTED_FILE_LIST
set -euo pipefail
build=$1
expected=$2
for tool in "${CPACK:-cpack}" dpkg-deb; do
  if ! command -v $tool >/dev/null; then
    echo "SKIP: $tool is not installed, so no Debian package can be built or read"
    exit 77
  fi
done
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

"${CPACK:-cpack}" -G DEB --config "$build/CPackConfig.cmake" -B "$tmp" >"$tmp/cpack.log" 2>&1 || { cat "$tmp/cpack.log"; exit 1; }
debs=("$tmp"/vuvodo_*.deb)
[ -e "${debs[0]}" ] || { echo "cpack made no vuvodo_*.deb"; cat "$tmp/cpack.log"; exit 1; }
deb=${debs[0]}

# The installed files, with the manual pages gzip'd as Debian has them, and
# the package's own changelog and lintian overrides.
{
  sed 's|^\(usr/share/man/.*\.1\)$|\1.gz|' "$expected"
  echo usr/share/doc/vuvodo/changelog.Debian.gz
  echo usr/share/lintian/overrides/vuvodo
} | sort >"$tmp/want"
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./||' | sort >"$tmp/got"
if ! diff -u "$tmp/want" "$tmp/got"; then
  echo "the package's files differ from $expected (manual pages gzip'd)"
  exit 1
fi
dpkg-deb -x "$deb" "$tmp/root"
for page in "$tmp"/root/usr/share/man/man1/*.gz; do
  gzip -t "$page" || { echo "$(basename "$page") is no good gzip file"; exit 1; }
done
[ "$(dpkg-deb -f "$deb" Package)" = vuvodo ] || { echo "package name is not vuvodo"; exit 1; }
depends=$(dpkg-deb -f "$deb" Depends)
case "$depends" in
  *libc6*) ;;
  *) echo "Depends does not name the C library: '$depends'"; exit 1 ;;
esac
maintainer=$(dpkg-deb -f "$deb" Maintainer)
echo "$(basename "$deb"): files as expected; Depends: $depends; Maintainer: $maintainer"

# lintian, as Debian checks a package: no error and no warning (its
# informational notes are printed for the record).
if ! command -v lintian >/dev/null; then
  echo "SKIP: lintian is not installed, so the package is not checked by it"
  exit 77
fi
lintian --display-info "$deb" 2>&1 | grep -v 'running with root privileges' >"$tmp/lintian" || true
cat "$tmp/lintian"
if grep -Eq '^[EW]: ' "$tmp/lintian"; then
  echo "lintian reports errors or warnings"
  exit 1
fi
echo "lintian: no error, no warning"
