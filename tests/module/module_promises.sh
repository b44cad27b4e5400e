#!/usr/bin/env bash
# What the module promises as a file, checked on the module as built:
#   size       stripped, it fits under its target's ceiling (CEILING bytes)
#   libraries  it names the C library and nothing else (the loader is its
#              interpreter, not a library it needs)
#   runtime    it takes no symbol of the C++ runtime (exceptions, RTTI,
#              operator new, unwinding) from any library
# Usage: module_promises.sh CHECK MODULE COMPILER_ID [CEILING [stripped]]
#   (size: "stripped" when MODULE is stripped already, as the modules of
#   the other targets are: the host's strip may not read them)
# Exit code 77 is a skip: the size is promised for the compiler the README
# names, and said so when another one builds a larger module.
set -euo pipefail
check=$1 module=$2 compiler=$3
limit=${4:-36864}

case $check in
  size)
    if [ "${5:-}" = stripped ]; then
      size=$(wc -c <"$module")
    else
      tmp=$(mktemp)
      trap 'rm -f "$tmp"' EXIT
      strip --strip-all -o "$tmp" "$module"
      size=$(wc -c <"$tmp")
    fi
    if [ "$size" -le "$limit" ]; then
      echo "module: $size bytes stripped (ceiling $limit)"
      exit 0
    fi
    if [ "$compiler" != GNU ]; then
      echo "module: $size bytes stripped, over $limit: the size is promised for GCC builds; this one is $compiler"
      exit 77
    fi
    echo "module: $size bytes stripped, over $limit" >&2
    exit 1
    ;;
  libraries)
    needed=$(readelf -dW "$module" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
    echo "module needs: ${needed:-nothing}"
    bad=$(printf '%s\n' "$needed" | grep -Ev '^(libc\.so\.[0-9]+|ld-linux[-a-z0-9_.]*\.so\.[0-9]+)$' || true)
    if [ -n "$bad" ]; then
      echo "module: libraries beyond the C library: $bad" >&2
      exit 1
    fi
    ;;
  runtime)
    imports=$(nm -D --undefined-only "$module" | awk '{print $NF}')
    # The C library's own __cxa_atexit and __cxa_finalize (versioned GLIBC)
    # are the start-up code's, not the C++ runtime's.
    bad=$(printf '%s\n' "$imports" | grep -Ev '@GLIBC_' |
      grep -E '^(_Z|__cxa_|__gxx_|_Unwind_|__dynamic_cast)|@(GLIBCXX|CXXABI|GCC)_' || true)
    if [ -n "$bad" ]; then
      echo "module: C++ runtime symbols:" >&2
      printf '  %s\n' $bad >&2
      exit 1
    fi
    echo "module: $(printf '%s\n' "$imports" | wc -l) imports, none of the C++ runtime"
    ;;
  *)
    echo "module_promises.sh: no check $check" >&2
    exit 2
    ;;
esac
