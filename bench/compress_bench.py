#!/usr/bin/env python3
"""Compression benchmark: kivpack at every level against zip -9 and gzip -9.

Packs the corpus folder (default ../shared/corpus beside the repository) in
one run with every tool, on a RAM-backed scratch directory so that disk
speed does not enter, and prints sizes and times. Every tool is given the
folder by the same relative name, so all of them store the same paths.

  kivpack -N      the self-extracting file (module included) at level N
  zip -9 -r       the folder as a zip archive (the ratio columns' base)
  gzip -9         a tar of the folder, compressed with gzip -9 (the tar is
                  made once beforehand and not timed)

The tools run in alternating rounds: each round runs every row once, in an
order turned by one row from the round before, so that a machine shared
with other work slows all rows alike. For each row: the median wall time
with its quartiles, the CPU time (user + system) over the wall time, and
the median and quartiles of the per-round ratio of its time to zip -9's in
the same round. With --baseline, the kivpack of another build runs beside
this one in every round (rows marked "base"), for before/after figures in
one run. Every kivpack output is checked with the module's -t before its
size is reported.

Usage: bench/compress_bench.py [--build DIR] [--baseline DIR] [--corpus DIR]
                               [--runs N] [--threads N] [--levels 0-9]
                               [--serial 6,9]
"""
import argparse
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def parse_levels(text):
    levels = []
    for part in filter(None, text.split(",")):
        if "-" in part:
            a, b = part.split("-")
            levels.extend(range(int(a), int(b) + 1))
        else:
            levels.append(int(part))
    return levels


def quartiles(values):
    if len(values) < 2:
        return values[0], values[0], values[0]
    q = statistics.quantiles(values, n=4, method="inclusive")
    return q[0], statistics.median(values), q[2]


def run_timed(cmd, cwd, stdout=subprocess.DEVNULL):
    """Wall and CPU (user + system of the child) seconds of one run."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    subprocess.run(cmd, cwd=cwd, check=True, stdout=stdout, stderr=subprocess.PIPE)
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return wall, cpu


class Row:
    def __init__(self, name, threads, run, size):
        self.name, self.threads, self.run, self.size = name, threads, run, size
        self.walls, self.cpus = [], []


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--baseline", help="another build folder whose kivpack runs beside this one")
    ap.add_argument("--corpus", default=os.path.join(ROOT, "..", "shared", "corpus"))
    ap.add_argument("--runs", type=int, default=3, help="alternating rounds")
    ap.add_argument("--threads", type=int, default=8)
    ap.add_argument("--levels", default="0-9")
    ap.add_argument("--serial", default="6,9", help="levels also run with -j1 (when --threads is not 1)")
    args = ap.parse_args()

    kivpacks = [("", os.path.join(os.path.abspath(args.build), "kivpack"))]
    if args.baseline:
        kivpacks.append(("base ", os.path.join(os.path.abspath(args.baseline), "kivpack")))
    for tool in [k for _, k in kivpacks] + [shutil.which("zip"), shutil.which("gzip"), shutil.which("tar")]:
        if not tool or not os.access(tool, os.X_OK):
            sys.exit(f"compress_bench: missing tool {tool or '(zip, gzip or tar)'}")
    corpus = os.path.realpath(args.corpus)
    parent, name = os.path.dirname(corpus), os.path.basename(corpus)
    # Regular files only: a tree may hold links that lead nowhere.
    regular = [os.path.join(d, f) for d, _, fs in os.walk(corpus) for f in fs
               if os.path.isfile(os.path.join(d, f)) and not os.path.islink(os.path.join(d, f))]
    files = len(regular)
    total = sum(os.path.getsize(p) for p in regular)
    levels = parse_levels(args.levels)
    serial = [lv for lv in parse_levels(args.serial) if lv in levels] if args.threads != 1 else []

    scratch_base = "/dev/shm" if os.path.isdir("/dev/shm") else None
    work = tempfile.mkdtemp(prefix="kivpack-bench-", dir=scratch_base)
    rows = []
    try:
        zip_out = os.path.join(work, "c.zip")

        def run_zip():
            if os.path.exists(zip_out):
                os.remove(zip_out)
            return run_timed(["zip", "-9", "-r", "-q", zip_out, name], parent)

        zip_row = Row("zip -9 -r", 1, run_zip, lambda: os.path.getsize(zip_out))
        rows.append(zip_row)

        tar_out = os.path.join(work, "c.tar")
        subprocess.run(["tar", "cf", tar_out, name], cwd=parent, check=True)
        gz_out = os.path.join(work, "c.tar.gz")

        def run_gzip():
            with open(gz_out, "wb") as gz:
                return run_timed(["gzip", "-9", "-c", tar_out], None, stdout=gz)

        rows.append(Row("gzip -9 (of a tar)", 1, run_gzip, lambda: os.path.getsize(gz_out)))

        def kiv_row(label, kivpack, level, threads):
            # Every row writes its own file, under the same name in its own
            # folder: the name is stored in the archive.
            folder = os.path.join(work, f"{label.strip() or 'new'}-{level}-j{threads}")
            os.makedirs(folder)
            out = os.path.join(folder, "c.sfx")

            def run():
                return run_timed([kivpack, "-q", f"-{level}", "-j", str(threads), out, name], parent)

            title = f"{label}kivpack -{level}" + (" (store)" if level == 0 else "")
            return Row(title, threads, run, lambda: os.path.getsize(out)), out

        outputs = []
        for label, kivpack in kivpacks:
            for level in levels:
                row, out = kiv_row(label, kivpack, level, args.threads)
                rows.append(row)
                outputs.append(out)
            for level in serial:
                row, out = kiv_row(label, kivpack, level, 1)
                rows.append(row)
                outputs.append(out)

        for r in range(args.runs):
            turn = r % len(rows)
            for row in rows[turn:] + rows[:turn]:
                wall, cpu = row.run()
                row.walls.append(wall)
                row.cpus.append(cpu)
        for out in outputs:
            check = subprocess.run([out, "-t", "-i"], cwd=work, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            if check.returncode != 0 or b"Data error" in check.stdout:
                sys.exit(f"compress_bench: {out} fails its test:\n{check.stdout.decode(errors='replace')[-2000:]}")
        sizes = {id(row): row.size() for row in rows}
        module = os.path.join(args.build, "kivpack_module.bin")
        module_size = os.path.getsize(module) if os.path.exists(module) else None
    finally:
        shutil.rmtree(work, ignore_errors=True)

    zip_size = sizes[id(zip_row)]
    print(f"Corpus: {corpus}: {files} files, {total:,} bytes; {args.runs} alternating rounds, SOURCE_DATE_EPOCH unset")
    if module_size:
        print(f"Every kivpack size includes the module ({module_size:,} bytes, stripped).")
    print("time: median wall seconds [quartiles]; CPU/wall: median; vs zip: the per-round time ratio, "
          "median [quartiles]")
    print()
    print(f"{'tool':<24} {'threads':>7} {'size (bytes)':>14} {'size/zip':>8} {'of input':>8}  "
          f"{'time (s) [q1-q3]':<22} {'CPU/wall':>8} {'time/zip [q1-q3]':<22} {'MB/s':>6}")
    print("-" * 128)
    for row in rows:
        q1, med, q3 = quartiles(row.walls)
        ratio = quartiles([w / z for w, z in zip(row.walls, zip_row.walls)])
        cpu_wall = statistics.median(c / w for c, w in zip(row.cpus, row.walls))
        size = sizes[id(row)]
        print(f"{row.name:<24} {row.threads:>7} {size:>14,} {size / zip_size:>8.3f} {size / total:>8.3f}  "
              f"{med:>7.3f} [{q1:.3f}-{q3:.3f}]{'':<3} {cpu_wall:>8.2f} "
              f"{ratio[1]:>6.3f} [{ratio[0]:.3f}-{ratio[2]:.3f}]{'':<1} {total / med / 1e6:>6.1f}")


if __name__ == "__main__":
    main()
