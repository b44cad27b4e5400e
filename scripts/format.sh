#!/usr/bin/env bash
# Formats every C++ file of the project in place, as scripts/check_format.sh expects.
set -euo pipefail
cd "$(dirname "$0")/.."
git ls-files '*.cpp' '*.h' | xargs clang-format -i
