#!/usr/bin/env bash
# Fails when a C++ file of the project differs from what clang-format makes of
# it (the layout in .clang-format). Run scripts/format.sh to fix them all.
set -euo pipefail
cd "$(dirname "$0")/.."
files=$(git ls-files '*.cpp' '*.h')
# shellcheck disable=SC2086
clang-format --dry-run --Werror $files
