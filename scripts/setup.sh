#!/usr/bin/env bash
# Installs what building and testing vuvodo needs on a fresh Debian machine.
# Packages already present are left alone, so a second run costs nothing.
# The cross toolchains and the emulators that run their modules come last:
# where one cannot be installed, that target is skipped (the build and the
# tests say so) and the rest goes on.
set -euo pipefail

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
updated=0
missing() {
  local pkg out=()
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || out+=("$pkg")
  done
  echo "${out[@]}"
}
install() {
  if [ "$updated" = 0 ]; then $SUDO apt-get update -qq; updated=1; fi
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "$@" >/dev/null
}

need=$(missing cmake g++ make clang-format libgtest-dev libgmock-dev clang libclang-rt-14-dev valgrind zip unzip mandoc)
if [ -n "$need" ]; then
  echo "setup: installing $need"
  # shellcheck disable=SC2086
  install $need
fi

# The package checks: lintian reads the Debian package, rpm (with rpmbuild)
# makes and reads the RPM. Without them those tests skip and say why.
need=$(missing lintian rpm)
[ -z "$need" ] || install --no-install-recommends $need ||
  echo "setup: could not install $need: the package checks are skipped"

# libdeflate's library: the peer of the in-memory decoding benchmark, which is
# built only where it is installed.
need=$(missing libdeflate-dev)
[ -z "$need" ] || install $need || echo "setup: could not install libdeflate-dev: decode_mem_bench is not built"

# One group per cross target: compiler, its C library, and what runs the result.
for group in "linux-aarch64:g++-aarch64-linux-gnu libc6-dev-arm64-cross qemu-user" \
             "windows-x86_64:g++-mingw-w64-x86-64 wine64"; do
  target=${group%%:*}
  need=$(missing ${group#*:})
  [ -z "$need" ] && continue
  echo "setup: installing $need (for the $target module)"
  # shellcheck disable=SC2086
  # Without recommends: wine's would bring a desktop's worth of libraries.
  install --no-install-recommends $need || echo "setup: could not install $need: the $target module is skipped"
done

# Signing Windows files as a distributor does (the signed-file tests): the
# signing tool and openssl for a test certificate. Without them those tests
# skip and say why.
need=$(missing osslsigncode openssl)
[ -z "$need" ] || install --no-install-recommends $need ||
  echo "setup: could not install $need: the tests of signed Windows files are skipped"
