#!/usr/bin/env python3
"""Extraction benchmark: -x and -t of the module, serial and on every core,
against unzip, tar, 7z and the limit, on trees of many sizes.

For each tree the script makes, in a scratch folder (RAM-backed /dev/shm by
default; --scratch moves it), kivpack's self-extracting file (default level),
a zip (zip -r), a tar.gz (tar czf) and a 7z (7z a), then times whole
processes taking turns, --rounds rounds, each extraction into an emptied
folder, all output to /dev/null:
  vuvodo -x -y -jN   for each N of --jobs ("all": the module's default)
  vuvodo -t -jN
  unzip -o, unzip -t, tar xzf, 7z x -y, 7z t
  limit              the same bytes written through the same file
                     creations (bench/write_limit.c: temporary file, mode,
                     time, rename), with nothing to decode; "limit -jN"
                     shares the files among N threads
and prints, per command, the median time with its quartiles, and the ratio
of every vuvodo command to each peer: the median of the per-round ratios
with their quartiles.

Trees (--sets, comma-separated):
  corpus     the shared corpus (../shared/corpus beside the repository)
  corpus40   the corpus 40 times over (about 1 GB), made in the scratch folder
  tiny10k    10,000 files of a dozen bytes, 100 to a folder
  tiny100k   100,000 such files
  big        8 files of 256 MiB (text-like, compressible), made under /tmp
             (the archives too; only the extractions go to the scratch folder)

--baseline DIR adds the vuvodo commands of another build (its kivpack packs
the same tree) as "old vuvodo ...", serial only, for before/after figures.
zip, unzip and p7zip-full are installed with apt-get when missing, unless
--no-install is given. Nothing is left behind.

Usage: bench/extract_bench.py [--build DIR] [--baseline DIR] [--sets LIST]
                              [--jobs LIST] [--rounds N] [--scratch DIR]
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


def install_missing():
    need = []
    if not shutil.which("zip") or not shutil.which("unzip"):
        need += ["zip", "unzip"]
    if not shutil.which("7z"):
        need.append("p7zip-full")
    if need:
        sudo = [] if os.geteuid() == 0 else ["sudo"]
        print(f"extract_bench: installing {' '.join(need)}", file=sys.stderr)
        install = sudo + ["apt-get", "install", "-y", "-qq"] + need
        env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
        if subprocess.run(install, env=env, stdout=subprocess.DEVNULL).returncode != 0:
            subprocess.run(sudo + ["apt-get", "update", "-qq"], env=env, check=True)
            subprocess.run(install, env=env, stdout=subprocess.DEVNULL, check=True)


def quartiles(values):
    if len(values) < 2:
        return values[0], values[0], values[0]
    q = statistics.quantiles(values, n=4)
    return q[0], statistics.median(values), q[2]


def make_corpus40(corpus, dest):
    os.makedirs(dest)
    for i in range(40):
        shutil.copytree(corpus, os.path.join(dest, f"c{i:02d}"), symlinks=True)


def make_tiny(dest, count):
    for i in range(count):
        d = os.path.join(dest, f"d{i // 100:04d}")
        if i % 100 == 0:
            os.makedirs(d)
        with open(os.path.join(d, f"f{i:06d}.txt"), "w") as f:
            f.write(f"tiny file {i}\n")


def make_big(corpus, dest):
    # Text-like and compressible: the corpus's text files over and over,
    # each file starting at another place, so no two files are the same.
    os.makedirs(dest)
    pieces = []
    for base, _, names in os.walk(corpus):
        for n in sorted(names):
            p = os.path.join(base, n)
            if os.path.isfile(p) and not os.path.islink(p):
                with open(p, "rb") as f:
                    pieces.append(f.read())
    source = b"".join(pieces) or b"vuvodo " * 4096
    size = 256 << 20
    for i in range(8):
        start = (len(source) * i) // 8
        rotated = source[start:] + source[:start]
        with open(os.path.join(dest, f"big{i}.bin"), "wb") as f:
            left = size
            while left > 0:
                chunk = rotated[:left]
                f.write(chunk)
                left -= len(chunk)


def make_limit_input(tree, manifest, blob):
    """The manifest and blob of bench/write_limit.c for the tree: its
    folders and files under the tree's own name, as the archives hold them."""
    parent, name = os.path.dirname(tree), os.path.basename(tree)
    with open(manifest, "w") as m, open(blob, "wb") as b:
        m.write(f"d {name}\n")
        for base, dirs, files in os.walk(tree):
            dirs.sort()
            rel = os.path.relpath(base, parent)
            for d in dirs:
                m.write(f"d {rel}/{d}\n")
            for n in sorted(files):
                p = os.path.join(base, n)
                if os.path.islink(p) or not os.path.isfile(p):
                    continue
                with open(p, "rb") as f:
                    data = f.read()
                b.write(data)
                m.write(f"f {len(data)} {rel}/{n}\n")


def turns(commands, rounds, dest):
    """Per-round times of each command, the commands taking turns; each
    command that extracts starts in an emptied dest."""
    names = list(commands)
    times = {n: [] for n in names}
    for r in range(rounds + 1):
        k = r % len(names)
        for n in names[k:] + names[:k]:
            argv, extracts = commands[n]
            if extracts:
                subprocess.run(["chmod", "-R", "u+w", dest], stderr=subprocess.DEVNULL)
                shutil.rmtree(dest, ignore_errors=True)
                os.makedirs(dest)
            start = time.perf_counter()
            done = subprocess.run(argv, cwd=dest, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            elapsed = time.perf_counter() - start
            if done.returncode != 0:
                sys.exit(f"extract_bench: {n} failed ({done.returncode})")
            if r:  # the first round warms the caches
                times[n].append(elapsed)
    return times


def report(title, times, peers):
    print(f"\n== {title}")
    for n, t in times.items():
        q1, med, q3 = quartiles(t)
        print(f"  {n:<26} {med * 1000:9.1f} ms  [{q1 * 1000:.1f} .. {q3 * 1000:.1f}]")
    for n, t in times.items():
        if not n.startswith(("vuvodo", "old vuvodo")):
            continue
        line = []
        for p in peers:
            if p not in times or p == n:
                continue
            if (" -t" in n) != (p.endswith(" t") or p.endswith(" -t")):
                continue
            q1, med, q3 = quartiles([a / b for a, b in zip(t, times[p])])
            line.append(f"{med:.3f}x {p} [{q1:.3f} .. {q3:.3f}]")
        if line:
            print(f"  {n:<26} " + ";  ".join(line))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--baseline", help="another build folder, for its module's serial figures beside")
    ap.add_argument("--corpus", default=os.path.join(ROOT, "..", "shared", "corpus"))
    ap.add_argument("--sets", default="corpus,tiny10k,tiny100k,corpus40,big")
    ap.add_argument("--jobs", default="all", help="worker counts for the module (-jN): numbers, or 'all' for no -j")
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--scratch", default="/dev/shm" if os.path.isdir("/dev/shm") else None)
    ap.add_argument("--no-test", action="store_true", help="extraction only")
    ap.add_argument("--no-install", action="store_true")
    args = ap.parse_args()
    if not args.no_install:
        install_missing()
    corpus = os.path.realpath(args.corpus)
    kivpack = os.path.join(os.path.abspath(args.build), "kivpack")
    old_kivpack = os.path.join(os.path.abspath(args.baseline), "kivpack") if args.baseline else None
    if not os.access(kivpack, os.X_OK):
        sys.exit(f"extract_bench: missing {kivpack}")
    seven = shutil.which("7z")

    work = tempfile.mkdtemp(prefix="vuvodo-extract-", dir=args.scratch)
    limit = os.path.join(work, "write_limit")
    subprocess.run(["cc", "-O2", "-pthread", "-o", limit, os.path.join(ROOT, "bench", "write_limit.c")], check=True)
    cores = os.cpu_count() or 1
    try:
        for s in args.sets.split(","):
            # Big inputs are made on disk; everything else in the scratch.
            home = tempfile.mkdtemp(prefix="vuvodo-big-", dir="/tmp") if s == "big" else work
            tree = os.path.join(home, s)
            if s == "corpus":
                tree = corpus
            elif s == "corpus40":
                make_corpus40(corpus, tree)
            elif s.startswith("tiny"):
                make_tiny(tree, int(s[4:-1]) * 1000)
            elif s == "big":
                make_big(corpus, tree)
            else:
                sys.exit(f"extract_bench: no set {s}")
            parent, name = os.path.dirname(tree), os.path.basename(tree)
            a = os.path.join(home, s + "-a")
            sfx, zipf, tgz, sev = a + ".sfx", a + ".zip", a + ".tar.gz", a + ".7z"
            subprocess.run([kivpack, "-q", sfx, name], cwd=parent, check=True)
            if old_kivpack:
                subprocess.run([old_kivpack, "-q", a + "-old.sfx", name], cwd=parent, check=True)
            subprocess.run(["zip", "-q", "-r", zipf, name], cwd=parent, check=True)
            subprocess.run(["tar", "czf", tgz, name], cwd=parent, check=True)
            if seven:
                subprocess.run([seven, "a", "-bd", "-bso0", sev, name], cwd=parent, check=True)
            manifest, blob = a + ".manifest", a + ".blob"
            make_limit_input(tree, manifest, blob)
            if tree != corpus:
                shutil.rmtree(tree)
            dest = os.path.join(work, "x")
            jobs = [j for j in args.jobs.split(",") if j]

            def jflag(j):
                return [] if j == "all" else [f"-j{j}"]

            commands = {}
            def label(verb, j):
                return f"vuvodo {verb}" if j == "all" else f"vuvodo {verb} -j{j}"

            for j in jobs:
                commands[label("-x", j)] = ([sfx, "-x", "-y"] + jflag(j), True)
            if old_kivpack:
                commands["old vuvodo -x"] = ([a + "-old.sfx", "-x", "-y"], True)
            commands["unzip -o"] = (["unzip", "-o", zipf], True)
            commands["tar xzf"] = (["tar", "xzf", tgz], True)
            if seven:
                commands["7z x"] = ([seven, "x", "-y", "-bd", sev], True)
            commands["limit"] = ([limit, manifest, blob], True)
            commands[f"limit -j{cores}"] = ([limit, manifest, blob, str(cores)], True)
            times = turns(commands, args.rounds, dest)
            report(f"{s}: extraction", times, ["unzip -o", "tar xzf", "7z x", "limit", f"limit -j{cores}"])
            if not args.no_test:
                commands = {}
                for j in jobs:
                    commands[label("-t", j)] = ([sfx, "-t"] + jflag(j), False)
                if old_kivpack:
                    commands["old vuvodo -t"] = ([a + "-old.sfx", "-t"], False)
                commands["unzip -t"] = (["unzip", "-t", zipf], False)
                if seven:
                    commands["7z t"] = ([seven, "t", "-bd", sev], False)
                times = turns(commands, args.rounds, dest)
                report(f"{s}: test", times, ["unzip -t", "7z t"])
            shutil.rmtree(dest, ignore_errors=True)
            for f in os.listdir(home):
                if f.startswith(s + "-a"):
                    os.remove(os.path.join(home, f))
            if home != work:
                shutil.rmtree(home, ignore_errors=True)
            sys.stdout.flush()
    finally:
        subprocess.run(["chmod", "-R", "u+w", work], stderr=subprocess.DEVNULL)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
