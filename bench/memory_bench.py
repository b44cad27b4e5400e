#!/usr/bin/env python3
"""Memory benchmark: kivpack's peak resident memory on one large file, beside zip -9.

Makes one large input from the corpus (default ../shared/corpus beside the
repository): its files one after another, again and again, each copy turned
by a different amount and with a few bytes changed, so that it compresses
like real data and not like one long repeat. The input lives in a scratch
directory (--scratch, default the system's temporary directory) and is
removed at the end.

Then packs it with kivpack at each level and thread count, and with zip -9
(the peer, one thread), and prints peak resident memory (the kernel's
maximum RSS of the process, as GNU time reports it) and time. --other BIN runs a second kivpack
(an older build, say) on the same input in the same run, so that the two
can be compared side by side; outputs of the two are compared byte for byte
(--archive-only, so that the module they carry does not enter).

Usage: bench/memory_bench.py [--build DIR] [--corpus DIR] [--size MB]
                             [--levels 1,6,9] [--threads 1,8] [--other BIN]
"""
import argparse
import filecmp
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TIME = "/usr/bin/time"  # GNU time (Debian: time)


def make_input(corpus, path, size):
    files = []
    for root, _, names in sorted(os.walk(corpus)):
        for name in sorted(names):
            p = os.path.join(root, name)
            if os.path.isfile(p) and not os.path.islink(p):
                with open(p, "rb") as f:
                    data = f.read()
                if data:
                    files.append(data)
    if not files:
        sys.exit("no files in " + corpus)
    rng = random.Random(15)
    written, copy = 0, 0
    with open(path, "wb") as out:
        while written < size:
            for data in files:
                cut = rng.randrange(len(data))
                piece = bytearray(data[cut:] + data[:cut])
                for _ in range(len(piece) // 4096):
                    piece[rng.randrange(len(piece))] = rng.randrange(256)
                chunk = (b"== copy %d ==\n" % copy + bytes(piece))[: size - written]
                out.write(chunk)
                written += len(chunk)
                if written >= size:
                    break
            copy += 1


def peak(cmd, cwd):
    """Runs cmd; returns (peak RSS in KiB, seconds). GNU time measures it:
    a child of this Python process would count Python's own memory as its
    peak, since the kernel keeps the high-water mark across fork and exec."""
    with tempfile.NamedTemporaryFile("r") as report:
        start = time.perf_counter()
        proc = subprocess.run([TIME, "-f", "%M", "-o", report.name] + cmd, cwd=cwd,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        seconds = time.perf_counter() - start
        if proc.returncode != 0:
            sys.exit("failed: " + " ".join(cmd) + "\n" + proc.stderr.decode(errors="replace"))
        return int(report.read().split()[-1]), seconds


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--corpus", default=os.path.join(ROOT, "..", "shared", "corpus"))
    ap.add_argument("--scratch", default=tempfile.gettempdir())
    ap.add_argument("--size", type=int, default=1024, help="input size in MiB")
    ap.add_argument("--levels", default="1,6,9")
    ap.add_argument("--threads", default="1,8")
    ap.add_argument("--other", help="a second kivpack to run beside this build's")
    args = ap.parse_args()

    if not os.access(TIME, os.X_OK):
        sys.exit("needs GNU time at " + TIME + " (Debian package: time)")
    kivpack = os.path.join(args.build, "kivpack")
    if not os.access(kivpack, os.X_OK):
        sys.exit("no kivpack in " + args.build)
    tools = [("kivpack", kivpack)]
    if args.other:
        tools.append(("other", os.path.abspath(args.other)))
    levels = [int(x) for x in args.levels.split(",")]
    threads = [int(x) for x in args.threads.split(",")]

    work = tempfile.mkdtemp(prefix="kivpack-memory-", dir=args.scratch)
    try:
        name = "big.bin"
        make_input(args.corpus, os.path.join(work, name), args.size << 20)
        print("input: %d MiB from %s" % (args.size, args.corpus))
        print("%-10s %6s %8s %12s %10s" % ("tool", "level", "threads", "peak MiB", "seconds"))
        if shutil.which("zip"):
            rss, secs = peak(["zip", "-q", "-9", "out.zip", name], work)
            print("%-10s %6s %8s %12.1f %10.2f" % ("zip -9", 9, 1, rss / 1024, secs))
            os.remove(os.path.join(work, "out.zip"))
        for level in levels:
            for n in threads:
                outputs = []
                for label, exe in tools:
                    out = os.path.join(work, label, "out.kiv")
                    os.makedirs(os.path.dirname(out), exist_ok=True)
                    rss, secs = peak([exe, "-q", "-A", "-%d" % level, "-j%d" % n, out, name], work)
                    print("%-10s %6d %8d %12.1f %10.2f" % (label, level, n, rss / 1024, secs), flush=True)
                    outputs.append(out)
                if len(outputs) == 2:
                    same = filecmp.cmp(outputs[0], outputs[1], shallow=False)
                    print("%-10s %6d %8d %s" % ("", level, n, "same output" if same else "OUTPUTS DIFFER"))
                for out in outputs:
                    os.remove(out)
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
