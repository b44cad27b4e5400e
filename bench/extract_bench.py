#!/usr/bin/env python3
"""Extraction benchmark: -x and -t of the module and of unkiv, serial and on
every core, against unzip, tar, 7z and the limit, on trees of many sizes.

One command does the whole measurement: for each tree it makes the tree in a
scratch folder (RAM-backed /dev/shm by default; --scratch moves it), packs it
with kivpack (default level), zip -r, tar czf and 7z a (the four at once),
and times whole processes taking turns, round after round (each round starts
with the next command, the first round only warms the caches), each
extraction into an emptied folder, all output to /dev/null:
  vuvodo -x -y -jN   the self-extracting file, for each N of --jobs
                     ("all": -j, one worker per processor; "default":
                     no -j, whatever the module does by itself; the
                     bench runs everything without VUVODO_JOBS)
  unkiv FILE -x -y -jN  the same file read by unkiv (--tools)
  vuvodo -t -jN, unkiv FILE -t -jN
  unzip -o, unzip -t, tar xzf, gzip -t, 7z x -y, 7z t
  limit              the same bytes written through the same file
                     creations (bench/write_limit.c: temporary file, mode,
                     time, rename), with nothing to decode; "limit -jN"
                     shares the files among N threads (N: every core)
and prints, per command, the median time with its quartiles (and per file),
and the ratio of every vuvodo or unkiv command to each peer and to its own
-j1 run: the median of the per-round ratios with their quartiles. After the
warming round every extraction's folders, files and bytes are counted
against the tree, so a run that wrote too little stops the bench. The
machine's load average is printed before and after each table, the goals
of the issue at the end.

Trees (--sets, comma-separated; default all):
  corpus     the shared corpus (../shared/corpus beside the repository)
  tiny10k    10,000 files of a dozen bytes, 100 to a folder
  tiny100k   100,000 such files
  corpus40   the corpus 40 times over (about 1 GB)
  big        8 files of 256 MiB (text-like, compressible)
The big tree holds at most about 6.2 GB in the scratch folder at once (the
limit's blob, four archives and one extraction); everything a tree needs is
removed before the next one is made, and nothing is left behind.

--rounds applies to corpus and the tiny trees, --heavy-rounds to corpus40
and big. --baseline DIR adds the serial vuvodo commands of another build
(its kivpack packs the same tree) as "old vuvodo ...", for before/after
figures. zip, unzip and p7zip-full are installed with apt-get when
missing, unless --no-install is given.

Usage: bench/extract_bench.py [--build DIR] [--baseline DIR] [--sets LIST]
                              [--jobs LIST] [--tools LIST] [--rounds N]
                              [--heavy-rounds N] [--scratch DIR] [--no-test]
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
HEAVY = ("corpus40", "big")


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


def load():
    a, b, c = os.getloadavg()
    return f"load average {a:.1f} {b:.1f} {c:.1f} (1, 5, 15 min) on {os.cpu_count()} cores"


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
    # Text-like and compressible: the corpus's files over and over, each
    # file starting at another place, each copy with its letters shifted
    # another way (52 ways), so that no two files are the same and equal
    # copies lie over 1 GB apart: a compressor with a large window (7z)
    # gains no more from the repetition than one with deflate's 32 KiB.
    os.makedirs(dest)
    pieces = []
    for base, dirs, names in os.walk(corpus):
        dirs.sort()
        for n in sorted(names):
            p = os.path.join(base, n)
            if os.path.isfile(p) and not os.path.islink(p):
                with open(p, "rb") as f:
                    pieces.append(f.read())
    source = b"".join(pieces) or b"vuvodo " * 4096
    lower, upper = bytes(range(97, 123)), bytes(range(65, 91))
    shifts = []
    for k in range(52):
        lo, up = lower[k % 26 :] + lower[: k % 26], upper[k % 26 :] + upper[: k % 26]
        if k >= 26:
            lo, up = up, lo
        shifts.append(bytes.maketrans(lower + upper, lo + up))
    size = 256 << 20
    copy = 0
    for i in range(8):
        start = (len(source) * i) // 8
        rotated = source[start:] + source[:start]
        with open(os.path.join(dest, f"big{i}.bin"), "wb") as f:
            left = size
            while left > 0:
                chunk = rotated[:left].translate(shifts[copy % len(shifts)])
                f.write(chunk)
                left -= len(chunk)
                copy += 1


def make_limit_input(tree, manifest, blob):
    """The manifest and blob of bench/write_limit.c for the tree: its
    folders and files under the tree's own name, as the archives hold them.
    Returns the counts an extraction must reproduce: folders, files, bytes."""
    parent, name = os.path.dirname(tree), os.path.basename(tree)
    folders, files, size = 1, 0, 0
    with open(manifest, "w") as m, open(blob, "wb") as b:
        m.write(f"d {name}\n")
        for base, dirs, names in os.walk(tree):
            dirs.sort()
            rel = os.path.relpath(base, parent)
            for d in dirs:
                m.write(f"d {rel}/{d}\n")
                folders += 1
            for n in sorted(names):
                p = os.path.join(base, n)
                if os.path.islink(p) or not os.path.isfile(p):
                    continue
                with open(p, "rb") as f:
                    shutil.copyfileobj(f, b, 1 << 20)
                n_bytes = os.path.getsize(p)
                m.write(f"f {n_bytes} {rel}/{n}\n")
                files += 1
                size += n_bytes
    return folders, files, size


def count_tree(dest):
    folders, files, size = 0, 0, 0
    for base, dirs, names in os.walk(dest):
        folders += len(dirs)
        for n in names:
            p = os.path.join(base, n)
            if os.path.isfile(p) and not os.path.islink(p):
                files += 1
                size += os.path.getsize(p)
    return folders, files, size


def empty(dest):
    subprocess.run(["chmod", "-R", "u+w", dest], stderr=subprocess.DEVNULL)
    shutil.rmtree(dest, ignore_errors=True)
    os.makedirs(dest)


def turns(commands, rounds, dest, expect):
    """Per-round times of each command, the commands taking turns, each round
    starting one command later; each command that extracts starts in an
    emptied dest. Round 0 warms the caches and checks what each extraction
    wrote against expect. Returns the times and the most bytes dest held."""
    names = list(commands)
    times = {n: [] for n in names}
    most = 0
    for r in range(rounds + 1):
        k = r % len(names)
        for n in names[k:] + names[:k]:
            argv, extracts = commands[n]
            if extracts:
                empty(dest)
            start = time.perf_counter()
            done = subprocess.run(argv, cwd=dest, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            elapsed = time.perf_counter() - start
            if done.returncode != 0:
                sys.exit(f"extract_bench: {n} failed ({done.returncode}): {' '.join(argv)}")
            if r:
                times[n].append(elapsed)
            elif extracts:
                got = count_tree(dest)
                if got != expect:
                    sys.exit(f"extract_bench: {n} wrote {got} (folders, files, bytes), not {expect}")
                most = max(most, got[2])
    empty(dest)
    return times, most


def base_row(n):
    """The -j1 row of the same tool and verb as row n, or None."""
    words = n.split()
    if words[-1] == "-j1":
        return None
    if words[-1].startswith("-j"):
        words.pop()
    return " ".join(words + ["-j1"])


def report(title, note, times, peers, files, size):
    """Prints the times and a table of ratios (a row per vuvodo or unkiv
    command, a column per peer); returns {(row, peer): median ratio}."""
    print(f"\n== {title}\n  ({note})")
    for n, t in times.items():
        q1, med, q3 = quartiles(t)
        print(
            f"  {n:<20} {med * 1000:9.1f} ms [{q1 * 1000:9.1f} .. {q3 * 1000:9.1f}]"
            f" {med / files * 1e6:9.2f} us/file {size / med / 1e6:8.1f} MB/s"
        )
    ours = [n for n in times if n.startswith(("vuvodo", "unkiv", "old vuvodo"))]
    columns = [p for p in peers if p in times] + ["own -j1"]
    print(f"  {'ratio, median [quartiles]':<26}" + "".join(f"{c:>23}" for c in columns))
    ratios = {}
    for n in ours:
        cells = []
        for p in columns:
            against = base_row(n) if p == "own -j1" else p
            if against not in times:
                cells.append(f"{'-':>23}")
                continue
            q1, med, q3 = quartiles([a / b for a, b in zip(times[n], times[against])])
            ratios[(n, p)] = med
            cells.append(f"{med:>9.3f} [{q1:.2f} .. {q3:.2f}]")
        print(f"  {n:<26}" + "".join(cells))
    return ratios


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--baseline", help="another build folder, for its module's serial figures beside")
    ap.add_argument("--corpus", default=os.path.join(ROOT, "..", "shared", "corpus"))
    ap.add_argument("--sets", default="corpus,tiny10k,tiny100k,corpus40,big")
    ap.add_argument("--jobs", default="1,all,default", help="worker counts (-jN): numbers, 'all' for -j, 'default' for no -j")
    ap.add_argument("--tools", default="vuvodo,unkiv", help="vuvodo (the file run) and/or unkiv (reading it)")
    ap.add_argument("--rounds", type=int, default=5, help="counted rounds for corpus and tiny trees")
    ap.add_argument("--heavy-rounds", type=int, default=3, help="counted rounds for corpus40 and big")
    ap.add_argument("--scratch", default="/dev/shm" if os.path.isdir("/dev/shm") else None)
    ap.add_argument("--no-test", action="store_true", help="extraction only")
    ap.add_argument("--no-install", action="store_true")
    args = ap.parse_args()
    # The rows say their worker count; the default row is the programs' own.
    os.environ.pop("VUVODO_JOBS", None)
    if not args.no_install:
        install_missing()
    corpus = os.path.realpath(args.corpus)
    build = os.path.abspath(args.build)
    kivpack, unkiv = os.path.join(build, "kivpack"), os.path.join(build, "unkiv")
    old_kivpack = os.path.join(os.path.abspath(args.baseline), "kivpack") if args.baseline else None
    tools = [t for t in args.tools.split(",") if t]
    for need in [kivpack] + ([unkiv] if "unkiv" in tools else []):
        if not os.access(need, os.X_OK):
            sys.exit(f"extract_bench: missing {need}")
    if not os.path.isdir(corpus):
        sys.exit(f"extract_bench: no corpus at {corpus}")
    seven = shutil.which("7z")
    cores = os.cpu_count() or 1
    jobs = [j for j in args.jobs.split(",") if j]
    head = subprocess.run(["git", "-C", ROOT, "log", "-1", "--format=%h %cI"], capture_output=True, text=True)
    print(f"extract_bench: {kivpack} (tree at {head.stdout.strip() or '?'}); {load()}")
    began = time.time()

    work = tempfile.mkdtemp(prefix="vuvodo-extract-", dir=args.scratch)
    limit = os.path.join(work, "write_limit")
    subprocess.run(["cc", "-O2", "-pthread", "-o", limit, os.path.join(ROOT, "bench", "write_limit.c")], check=True)
    goals = []
    try:
        for s in args.sets.split(","):
            tree = corpus if s == "corpus" else os.path.join(work, s)
            if s == "corpus40":
                make_corpus40(corpus, tree)
            elif s.startswith("tiny") and s.endswith("k") and s[4:-1].isdigit():
                make_tiny(tree, int(s[4:-1]) * 1000)
            elif s == "big":
                make_big(corpus, tree)
            elif s != "corpus":
                sys.exit(f"extract_bench: no set {s}")
            parent, name = os.path.dirname(tree), os.path.basename(tree)
            a = os.path.join(work, s + "-a")
            sfx, zipf, tgz, sev = a + ".sfx", a + ".zip", a + ".tar.gz", a + ".7z"
            packers = [[kivpack, "-q", sfx, name], ["zip", "-q", "-r", zipf, name], ["tar", "czf", tgz, name]]
            if old_kivpack:
                packers.append([old_kivpack, "-q", a + "-old.sfx", name])
            if seven:
                packers.append([seven, "a", "-bd", "-bso0", sev, name])
            packing = [(p, subprocess.Popen(p, cwd=parent)) for p in packers]
            manifest, blob = a + ".manifest", a + ".blob"
            expect = make_limit_input(tree, manifest, blob)
            for p, proc in packing:
                if proc.wait() != 0:
                    sys.exit(f"extract_bench: {' '.join(p)} failed")
            if tree != corpus:
                shutil.rmtree(tree)
            held = sum(os.path.getsize(os.path.join(work, f)) for f in os.listdir(work) if f.startswith(s + "-a"))
            sizes = ", ".join(
                f"{os.path.basename(f)[len(s) + 3:]} {os.path.getsize(f) / 1e6:.1f} MB"
                for f in (sfx, zipf, tgz, sev)
                if os.path.exists(f)
            )
            print(f"\n{s}: {expect[1]} files, {expect[0]} folders, {expect[2] / 1e6:.1f} MB; archives: {sizes}")
            rounds = args.heavy_rounds if s in HEAVY else args.rounds
            dest = os.path.join(work, "x")

            def runs(verb, extra):
                rows = {}
                for tool in tools:
                    for j in jobs:
                        flag = [] if j == "default" else ["-j"] if j == "all" else [f"-j{j}"]
                        argv = ([sfx] if tool == "vuvodo" else [unkiv, sfx]) + [verb] + extra + flag
                        rows[" ".join([tool, verb] + flag)] = (argv, verb == "-x")
                if old_kivpack:
                    rows[f"old vuvodo {verb}"] = ([a + "-old.sfx", verb] + extra, verb == "-x")
                return rows

            commands = runs("-x", ["-y"])
            commands["unzip -o"] = (["unzip", "-o", zipf], True)
            commands["tar xzf"] = (["tar", "xzf", tgz], True)
            if seven:
                commands["7z x"] = ([seven, "x", "-y", "-bd", sev], True)
            commands["limit"] = ([limit, manifest, blob], True)
            commands[f"limit -j{cores}"] = ([limit, manifest, blob, str(cores)], True)
            before = load()
            times, most = turns(commands, rounds, dest, expect)
            note = f"{rounds} rounds; {before}; after: {load()}; scratch held {(held + most) / 1e9:.2f} GB at most"
            peers = ["unzip -o", "tar xzf", "7z x", "limit", f"limit -j{cores}"]
            ratios = report(f"{s}: extraction", note, times, peers, expect[1], expect[2])
            goals += [(s, "-x", k, v) for k, v in ratios.items()]
            if not args.no_test:
                commands = runs("-t", [])
                commands["unzip -t"] = (["unzip", "-t", zipf], False)
                commands["gzip -t"] = (["gzip", "-t", tgz], False)
                if seven:
                    commands["7z t"] = ([seven, "t", "-bd", sev], False)
                before = load()
                times, _ = turns(commands, rounds, dest, expect)
                note = f"{rounds} rounds; {before}; after: {load()}"
                ratios = report(f"{s}: test", note, times, ["unzip -t", "gzip -t", "7z t"], expect[1], expect[2])
                goals += [(s, "-t", k, v) for k, v in ratios.items()]
            for f in os.listdir(work):
                if f.startswith(s + "-a"):
                    os.remove(os.path.join(work, f))
            sys.stdout.flush()
    finally:
        subprocess.run(["chmod", "-R", "u+w", work], stderr=subprocess.DEVNULL)
        shutil.rmtree(work, ignore_errors=True)

    print("\n== goals (median of per-round ratios)")
    wanted = [
        ("corpus40", "-x", "-j", "unzip -o", 0.25, "all cores"),
        ("corpus40", "-x", "-x", "unzip -o", 0.25, "the module's default"),
        ("tiny10k", "-x", "-j1", "unzip -o", 0.8, "serial"),
        ("tiny10k", "-t", "-j1", "unzip -t", 1.0, "serial"),
        ("tiny100k", "-x", "-j1", "unzip -o", 0.8, "serial"),
        ("tiny100k", "-t", "-j1", "unzip -t", 1.0, "serial"),
    ]
    for s, verb, flag, peer, bound, what in wanted:
        for (gs, gv, (row, p), med) in goals:
            if gs == s and gv == verb and p == peer and row.split()[-1] == flag:
                verdict = "met" if med <= bound else "not met"
                print(f"  {s:<9} {row:<18} {med:.3f}x {peer} ({what}; goal <= {bound}): {verdict}")
    print(f"\nextract_bench: {(time.time() - began) / 60:.1f} min; {load()}")


if __name__ == "__main__":
    main()
