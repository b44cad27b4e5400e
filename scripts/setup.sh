#!/usr/bin/env bash
# Installs what building and testing vuvodo needs on a fresh Debian machine.
# Packages already present are left alone, so a second run costs nothing.
set -euo pipefail

need=()
for pkg in cmake g++ make libgtest-dev libgmock-dev clang libclang-rt-14-dev valgrind zip unzip; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || need+=("$pkg")
done
if [ ${#need[@]} -gt 0 ]; then
  echo "setup: installing ${need[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${need[@]}" >/dev/null
fi
