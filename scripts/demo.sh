#!/usr/bin/env bash
# The main job, start to end: build vuvodo, kivpack and unkiv, pack the
# sample that ships in sample/ into a self-extracting file, look inside it
# with unkiv, then list, test and extract it as a user would and compare
# what came out with what went in.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake -B build >/dev/null
cmake --build build -j "$(nproc)"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -r sample "$work/sample"
mkdir -p "$work/sample/EMPTY"  # git keeps no empty folders; the demo shows one

echo
echo "== kivpack: pack the sample (text files marked, default level)"
build/kivpack --text '*.TXT' --comment $'vuvodo demo archive\n' "$work/demo.run" "$work/sample"
ls -l "$work/demo.run"

echo
echo "== unkiv looks inside it without running it (--paths)"
build/unkiv --paths "$work/demo.run"

echo
echo "== the self-extracting file lists its contents (-v)"
"$work/demo.run" -v

echo
echo "== ... tests them (-t)"
"$work/demo.run" -t

echo
echo "== ... and extracts them with their folders into out/ (-x)"
mkdir "$work/run"
(cd "$work/run" && "$work/demo.run" -x -y out/)

echo
echo "== what came out"
(cd "$work/run/out" && find . | sort)
# Every entry comes out as it went in: on Linux text entries keep their line
# ends (a Windows module would write CR LF).
cmp "$work/sample/data/TABLE.BIN" "$work/run/out/sample/data/TABLE.BIN"
cmp "$work/sample/data/NOISE.BIN" "$work/run/out/sample/data/NOISE.BIN"
cmp "$work/sample/README.TXT" "$work/run/out/sample/README.TXT"
echo "demo: extracted files match the originals"
