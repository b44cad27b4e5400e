#!/usr/bin/env python3
"""Compression benchmark: kivpack at every level against zip -9 and gzip -9.

Packs the corpus folder (default ../shared/corpus beside the repository) in
one run with every tool, on a RAM-backed scratch directory so that disk
speed does not enter, and prints sizes and times. Every tool is given the
folder by the same relative name, so all of them store the same paths.

  kivpack -N      the self-extracting file (module included) at level N
  zip -9 -r       the folder as a zip archive (the ratio column's base)
  gzip -9         a tar of the folder, compressed with gzip -9 (the tar is
                  made once beforehand and not timed)

Each time is the median of --runs runs, with the fastest and slowest run
beside it. Every kivpack output is checked with the module's -t before its
size is reported.

Usage: bench/compress_bench.py [--build DIR] [--corpus DIR] [--runs N]
                               [--threads N] [--levels 0-9]
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def parse_levels(text):
    levels = []
    for part in text.split(","):
        if "-" in part:
            a, b = part.split("-")
            levels.extend(range(int(a), int(b) + 1))
        else:
            levels.append(int(part))
    return levels


def timed(cmd, cwd, runs, before=None, stdout=subprocess.DEVNULL):
    times = []
    for _ in range(runs):
        if before:
            before()
        start = time.perf_counter()
        subprocess.run(cmd, cwd=cwd, check=True, stdout=stdout, stderr=subprocess.PIPE)
        times.append(time.perf_counter() - start)
    return times


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--corpus", default=os.path.join(ROOT, "..", "shared", "corpus"))
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--threads", type=int, default=8)
    ap.add_argument("--levels", default="0-9")
    args = ap.parse_args()

    args.build = os.path.abspath(args.build)
    kivpack = os.path.join(args.build, "kivpack")
    for tool in (kivpack, shutil.which("zip"), shutil.which("gzip"), shutil.which("tar")):
        if not tool or not os.access(tool, os.X_OK):
            sys.exit(f"compress_bench: missing tool {tool or '(zip, gzip or tar)'}")
    corpus = os.path.realpath(args.corpus)
    parent, name = os.path.dirname(corpus), os.path.basename(corpus)
    files = sum(len(f) for _, _, f in os.walk(corpus))
    total = sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(corpus) for f in fs)

    scratch_base = "/dev/shm" if os.path.isdir("/dev/shm") else None
    work = tempfile.mkdtemp(prefix="kivpack-bench-", dir=scratch_base)
    env_note = "SOURCE_DATE_EPOCH unset"
    rows = []
    try:
        zip_out = os.path.join(work, "c.zip")

        def remove_zip():
            if os.path.exists(zip_out):
                os.remove(zip_out)

        t = timed(["zip", "-9", "-r", "-q", zip_out, name], parent, args.runs, before=remove_zip)
        zip_size = os.path.getsize(zip_out)
        rows.append(("zip -9 -r", 1, zip_size, t))

        tar_out = os.path.join(work, "c.tar")
        subprocess.run(["tar", "cf", tar_out, name], cwd=parent, check=True)
        gz_out = os.path.join(work, "c.tar.gz")
        with open(gz_out, "wb") as gz:
            t = []
            for _ in range(args.runs):
                gz.seek(0)
                gz.truncate()
                start = time.perf_counter()
                subprocess.run(["gzip", "-9", "-c", tar_out], check=True, stdout=gz)
                t.append(time.perf_counter() - start)
        rows.append(("gzip -9 (of a tar)", 1, os.path.getsize(gz_out), t))

        def kiv(level, threads):
            out = os.path.join(work, f"c{level}-j{threads}.sfx")
            t = timed([kivpack, "-q", f"-{level}", "-j", str(threads), out, name], parent, args.runs)
            check = subprocess.run([out, "-t", "-i"], cwd=work, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            if check.returncode != 0 or b"Data error" in check.stdout:
                sys.exit(f"compress_bench: {out} fails its test:\n{check.stdout.decode(errors='replace')[-2000:]}")
            size = os.path.getsize(out)
            os.remove(out)
            return size, t

        for level in parse_levels(args.levels):
            size, t = kiv(level, args.threads)
            rows.append((f"kivpack -{level}" + (" (store)" if level == 0 else ""), args.threads, size, t))
        for level in (6, 9):
            if level in parse_levels(args.levels) and args.threads != 1:
                size, t = kiv(level, 1)
                rows.append((f"kivpack -{level}", 1, size, t))
        module = os.path.join(args.build, "kivpack_module.bin")
        module_size = os.path.getsize(module) if os.path.exists(module) else None
    finally:
        shutil.rmtree(work, ignore_errors=True)

    print(f"Corpus: {corpus}: {files} files, {total:,} bytes; {args.runs} runs each, {env_note}")
    if module_size:
        print(f"Every kivpack size includes the module ({module_size:,} bytes, stripped).")
    print()
    print(f"{'tool':<22} {'threads':>7} {'size (bytes)':>14} {'vs zip -9':>9} {'of input':>8}  "
          f"{'time (s): median [min-max]':<28} {'MB/s':>6}")
    print("-" * 102)
    for tool, threads, size, t in rows:
        med = statistics.median(t)
        print(f"{tool:<22} {threads:>7} {size:>14,} {size / zip_size:>9.3f} {size / total:>8.3f}  "
              f"{med:>8.3f} [{min(t):.3f}-{max(t):.3f}]{'':<8} {total / med / 1e6:>6.1f}")


if __name__ == "__main__":
    main()
