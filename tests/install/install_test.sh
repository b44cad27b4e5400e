#!/usr/bin/env bash
# Installs the build into a staging folder, as a packager would
# (DESTDIR, prefix /usr, stripped), checks that exactly the expected files
# arrive, and uses the installed programs on a small tree: the installed
# kivpack must still carry its module, so what it makes runs and gives the
# tree back, and the installed unkiv must read it without running it.
#   install_test.sh BUILD_DIR EXPECTED_FILE_LIST
set -euo pipefail
build=$1
expected=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

DESTDIR=$tmp/stage "${CMAKE:-cmake}" --install "$build" --prefix /usr --strip >/dev/null
(cd "$tmp/stage" && find . -type f -o -type l | sed 's|^\./||' | sort) >"$tmp/got"
if ! diff -u "$expected" "$tmp/got"; then
  echo "the installed files differ from $expected"
  exit 1
fi
bin=$tmp/stage/usr/bin

mkdir -p "$tmp/tree/docs/empty"
printf 'hello\n' >"$tmp/tree/README"
printf 'one\ntwo\n' >"$tmp/tree/docs/notes.txt"
head -c 100000 /dev/zero >"$tmp/tree/docs/zeros.bin"

"$bin/kivpack" -q "$tmp/app.run" "$tmp/tree/."
mkdir "$tmp/out"
(cd "$tmp/out" && "$tmp/app.run" -xy >"$tmp/run.out") || { cat "$tmp/run.out"; exit 1; }
diff -r "$tmp/tree" "$tmp/out"
grep -q '^     5 file(s)$' "$tmp/run.out" || { cat "$tmp/run.out"; exit 1; }

# The installed unkiv reads the same file without running it, and the bare
# archive of the same tree, and extracts both to the same tree.
"$bin/kivpack" -q --archive-only "$tmp/data.kiv" "$tmp/tree/."
for file in app.run data.kiv; do
  mkdir "$tmp/out-$file"
  (cd "$tmp/out-$file" && "$bin/unkiv" "$tmp/$file" -xy >"$tmp/unkiv.out") || { cat "$tmp/unkiv.out"; exit 1; }
  diff -r "$tmp/tree" "$tmp/out-$file"
done
paths=$("$bin/unkiv" --paths "$tmp/app.run" | tr '\n' ' ')
[ "$paths" = 'README docs docs\empty docs\notes.txt docs\zeros.bin ' ] || { echo "unkiv --paths: $paths"; exit 1; }
echo "installed files as expected; the installed kivpack's output extracts to the same tree, run or through unkiv"
