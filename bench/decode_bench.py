#!/usr/bin/env python3
"""Decoding benchmark: the module against unzipsfx, gzip and libdeflate.

Builds, on a RAM-backed scratch directory, from the corpus folder (default
../shared/corpus beside the repository):
  c.sfx         kivpack -9 of the folder: the module with the archive
  c_unzipsfx    /usr/bin/unzipsfx followed by zip -9 -r of the folder,
                offsets fixed with zip -A
  c.tar.gz      gzip -9 of a tar of the folder
and times whole processes, side by side in one run:
  test          c.sfx -t  |  c_unzipsfx -t  |  gzip -dc  |  libdeflate-gunzip -dc
  extract       c.sfx -x -y into an empty folder  |  c_unzipsfx -o -qq likewise
All output goes to /dev/null. The times come from hyperfine when it is
installed (else from repeated runs here): mean, standard deviation, min and
max, and the ratios of the means with their spread (the two relative
deviations combined).

Since the hyperfine runs of one command follow each other, a change of the
machine's load between them moves the ratios; --rounds N (default 30) then
runs the commands taking turns, N rounds, and gives the ratio of each round
with its quartiles.

--callgrind adds the instruction counts (valgrind --tool=callgrind) of one
run of each test command; unlike times they do not vary with the machine's
load. The footprint lines give the module's stripped size and the peak
resident memory (/usr/bin/time -v) of an extraction of the corpus over
--rss-runs runs (median, min, max), beside unzipsfx and /bin/true.

--in-memory times the decoders alone instead, inside one process
(build/decode_mem_bench, built when libdeflate-dev is installed): the
module's decoder on the stream kivpack's compressor makes at --level, and
libdeflate's library on the same bytes as raw deflate at its level 12, both
from memory, both checking the CRC. The inputs are made here at run time,
under /dev/shm: the corpus files one by one (all of them in turn, as one
archive's entries, and each of at least 256 KiB alone), the corpus
concatenated, the concatenation repeated to 200 MB, and a long-match input
(a random 3,000-byte pattern repeated, one byte in 4,099 changed). For each:
MB/s of output per core (best and median of --runs, the two decoders
taking turns) and the ratio of the throughputs with its quartiles.

Usage: bench/decode_bench.py [--build DIR] [--corpus DIR] [--runs N]
                             [--level N] [--callgrind] [--rounds N] [--rss-runs N]
                             [--in-memory] [--no-install]
hyperfine, libdeflate-tools, libdeflate-dev, zip and unzip are installed
with apt-get when missing, unless --no-install is given.
"""
import argparse
import json
import math
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def install_missing():
    need = []
    if not shutil.which("hyperfine"):
        need.append("hyperfine")
    if not shutil.which("libdeflate-gunzip"):
        need.append("libdeflate-tools")
    if not shutil.which("unzipsfx") or not shutil.which("zip"):
        need += ["zip", "unzip"]
    if not os.path.exists("/usr/include/libdeflate.h"):
        need.append("libdeflate-dev")
    if need:
        sudo = [] if os.geteuid() == 0 else ["sudo"]
        print(f"decode_bench: installing {' '.join(need)}", file=sys.stderr)
        install = sudo + ["apt-get", "install", "-y", "-qq"] + need
        env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
        if subprocess.run(install, env=env, stdout=subprocess.DEVNULL).returncode != 0:
            subprocess.run(sudo + ["apt-get", "update", "-qq"], env=env, check=True)
            subprocess.run(install, env=env, stdout=subprocess.DEVNULL, check=True)


def measure(name, command, runs, prepare=None, cwd=None):
    """Mean, deviation, min, max and all times of a shell command, in seconds."""
    if shutil.which("hyperfine"):
        fd, out = tempfile.mkstemp(suffix=".json")
        os.close(fd)
        cmd = ["hyperfine", "--style", "none", "--warmup", "1", "--runs", str(runs), "--export-json", out]
        if prepare:
            cmd += ["--prepare", prepare]
        cmd += ["-n", name, command]
        subprocess.run(cmd, check=True, cwd=cwd, stdout=subprocess.DEVNULL)
        with open(out) as f:
            times = json.load(f)["results"][0]["times"]
        os.remove(out)
    else:
        times = []
        for i in range(runs + 1):
            if prepare:
                subprocess.run(prepare, shell=True, check=True, cwd=cwd)
            start = time.perf_counter()
            subprocess.run(command, shell=True, check=True, cwd=cwd, stdout=subprocess.DEVNULL)
            if i:  # the first run warms the caches
                times.append(time.perf_counter() - start)
    sd = statistics.stdev(times) if len(times) > 1 else 0.0
    return {"mean": statistics.mean(times), "sd": sd, "min": min(times), "max": max(times)}


def ratio(a, b):
    r = a["mean"] / b["mean"]
    spread = r * math.sqrt((a["sd"] / a["mean"]) ** 2 + (b["sd"] / b["mean"]) ** 2)
    return r, spread


def interleaved(commands, rounds, prepare):
    """Per-round times of each command, the commands taking turns.

    Run one after another, a command's runs share whatever the machine's load
    is doing then; taking turns within each round gives every command the
    same conditions, and a ratio per round cancels the drift between rounds.
    commands: name -> (argv, cwd, needs_prepare). Times in seconds."""
    names = list(commands)
    times = {n: [] for n in names}
    for r in range(rounds + 1):
        order = names[r % len(names):] + names[:r % len(names)]
        for n in order:
            argv, cwd, needs_prepare = commands[n]
            if needs_prepare:
                subprocess.run(prepare, shell=True, check=True)
            start = time.perf_counter()
            subprocess.run(argv, cwd=cwd, check=True, stdout=subprocess.DEVNULL)
            if r:  # the first round warms the caches
                times[n].append(time.perf_counter() - start)
    return times


def quartiles(values):
    q = statistics.quantiles(values, n=4)
    return q[0], statistics.median(values), q[2]


def callgrind(command, cwd):
    out = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null"] + command,
                         cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    m = re.search(r"Collected\s*:\s*(\d+)", out.stderr)
    return int(m.group(1)) if m else None


def peak_rss_kib(command, cwd):
    out = subprocess.run(["/usr/bin/time", "-v"] + command, cwd=cwd, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE, text=True)
    m = re.search(r"Maximum resident set size \(kbytes\): (\d+)", out.stderr)
    return int(m.group(1)) if m else None


def long_match_input(path, size):
    """A random 3,000-byte pattern repeated to size bytes, one byte in 4,099
    changed: nearly all of it is matches of the longest length."""
    import random
    rnd = random.Random(15)
    pattern = bytes(rnd.randrange(256) for _ in range(3000))
    data = bytearray(pattern * (size // len(pattern) + 1))[:size]
    for i in range(0, size, 4099):
        data[i] = rnd.randrange(256)
    with open(path, "wb") as f:
        f.write(data)


def in_memory(args):
    bench = os.path.join(args.build, "decode_mem_bench")
    if not os.access(bench, os.X_OK):
        sys.exit(f"decode_bench: {bench} is missing: install libdeflate-dev and build again")
    corpus = os.path.realpath(args.corpus)
    files = sorted(os.path.join(d, f) for d, _, names in os.walk(corpus) for f in names)
    files = [f for f in files if os.path.isfile(f) and not os.path.islink(f)]
    if not files:
        sys.exit(f"decode_bench: no files in {corpus} (--corpus names the folder)")
    work = tempfile.mkdtemp(prefix="vuvodo-mem-", dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
    try:
        concat = os.path.join(work, "corpus.cat")
        with open(concat, "wb") as out:
            for f in files:
                with open(f, "rb") as src:
                    shutil.copyfileobj(src, out)
        long_match = os.path.join(work, "long-match")
        long_match_input(long_match, 64 << 20)
        runs = ["--runs", str(args.runs), "--level", str(args.level)]
        # (name, options, files)
        cases = [("corpus, file by file", ["--each"], files)]
        cases += [(os.path.relpath(f, corpus), [], [f]) for f in files if os.path.getsize(f) >= 256 << 10]
        cases += [("corpus concatenated", [], [concat]),
                  ("200 MB concatenation", ["--repeat-to", "200000000"], [concat]),
                  ("long matches (64 MiB)", [], [long_match])]
        rows = []
        for name, options, operands in cases:
            out = subprocess.run([bench] + runs + options + ["case"] + operands,
                                 check=True, stdout=subprocess.PIPE, text=True).stdout.split()
            size, ours_in, deflate_in = (int(v) for v in out[1:4])
            vb, vm, db, dm, q1, med, q3 = (float(v) for v in out[4:11])
            rows.append((name, size, ours_in, deflate_in, vb, vm, db, dm, q1, med, q3))
            print(f"  done: {name}", file=sys.stderr)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print(f"In-memory decoding, one core (thread CPU time); {args.runs} runs each, the decoders taking turns;")
    print(f"vuvodo: kivpack's compressor at -{args.level}; libdeflate: raw deflate at level 12; CRC checked by both")
    print()
    print(f"{'input':<34} {'out MB':>8} {'in KiB v/l':>17}   {'vuvodo MB/s':>13} {'libdeflate MB/s':>15}"
          f"   {'ratio q1 median q3':>20}")
    print(f"{'':<34} {'':>8} {'':>17}   {'best   median':>13} {'best   median':>15}")
    print("-" * 118)
    for name, size, ours_in, deflate_in, vb, vm, db, dm, q1, med, q3 in rows:
        mb = size / 1e6
        print(f"{name[:34]:<34} {mb:>8.2f} {ours_in / 1024:>8,.0f} {deflate_in / 1024:>8,.0f}   "
              f"{mb / vb:>6.0f} {mb / vm:>6.0f} {mb / db:>7.0f} {mb / dm:>7.0f}   {q1:>6.3f} {med:>6.3f} {q3:>6.3f}")
    print()
    print("ratio: vuvodo throughput / libdeflate throughput, per round (target >= 1.0 on the corpus concatenated)")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--rounds", type=int, default=30, help="rounds of the commands taking turns (0: none)")
    ap.add_argument("--rss-runs", type=int, default=20, help="runs for the peak resident memory")
    ap.add_argument("--corpus", default=os.path.join(ROOT, "..", "shared", "corpus"))
    ap.add_argument("--runs", type=int, default=10)
    ap.add_argument("--level", type=int, default=9)
    ap.add_argument("--callgrind", action="store_true")
    ap.add_argument("--in-memory", action="store_true", help="the decoders alone, in one process")
    ap.add_argument("--no-install", action="store_true")
    args = ap.parse_args()
    args.build = os.path.abspath(args.build)
    if args.in_memory:
        if not args.no_install and not os.path.exists("/usr/include/libdeflate.h"):
            install_missing()
        return in_memory(args)
    if not args.no_install:
        install_missing()

    kivpack = os.path.join(args.build, "kivpack")
    module = os.path.join(args.build, "vuvodo")
    unzipsfx = shutil.which("unzipsfx")
    for tool in (kivpack, module, unzipsfx, shutil.which("zip"), shutil.which("gzip")):
        if not tool:
            sys.exit("decode_bench: zip, unzip (unzipsfx) and gzip are needed")
        if not os.access(tool, os.X_OK):
            sys.exit(f"decode_bench: missing {tool}")
    libdeflate = shutil.which("libdeflate-gunzip")
    corpus = os.path.realpath(args.corpus)
    parent, name = os.path.dirname(corpus), os.path.basename(corpus)

    work = tempfile.mkdtemp(prefix="vuvodo-decode-", dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
    try:
        sfx = os.path.join(work, "c.sfx")
        subprocess.run([kivpack, "-q", f"-{args.level}", sfx, name], cwd=parent, check=True)
        zipfile = os.path.join(work, "c.zip")
        subprocess.run(["zip", "-9", "-r", "-q", zipfile, name], cwd=parent, check=True)
        zsfx = os.path.join(work, "c_unzipsfx")
        with open(zsfx, "wb") as out:
            for part in (unzipsfx, zipfile):
                with open(part, "rb") as f:
                    shutil.copyfileobj(f, out)
        os.chmod(zsfx, 0o755)
        subprocess.run(["zip", "-A", "-q", zsfx], check=True)
        tar = os.path.join(work, "c.tar")
        subprocess.run(["tar", "cf", tar, name], cwd=parent, check=True)
        targz = tar + ".gz"
        with open(targz, "wb") as out:
            subprocess.run(["gzip", "-9", "-c", tar], check=True, stdout=out)
        os.remove(tar)

        check = subprocess.run([sfx, "-t", "-i"], stdout=subprocess.PIPE, cwd=work)
        if check.returncode != 0 or b"Data error" in check.stdout:
            sys.exit("decode_bench: the module's test of the corpus failed")

        x = os.path.join(work, "x")
        prep = f"chmod -R u+w {x} 2>/dev/null; rm -rf {x} && mkdir {x}"
        results = {}
        results["vuvodo -t"] = measure("vuvodo -t", f"{sfx} -t -i", args.runs)
        results["unzipsfx -t"] = measure("unzipsfx -t", f"{zsfx} -t", args.runs)
        results["gzip -dc"] = measure("gzip -dc", f"gzip -dc {targz}", args.runs)
        if libdeflate:
            results["libdeflate-gunzip -dc"] = measure("libdeflate-gunzip", f"libdeflate-gunzip -dc {targz}",
                                                       args.runs)
        results["vuvodo -x -y"] = measure("vuvodo -x", f"cd {x} && {sfx} -x -y -i", args.runs, prepare=prep)
        results["unzipsfx -o -qq"] = measure("unzipsfx -x", f"cd {x} && {zsfx} -o -qq", args.runs, prepare=prep)

        gz_commands = {
            "vuvodo -t": ([sfx, "-t", "-i"], work, False),
            "unzipsfx -t": ([zsfx, "-t"], work, False),
            "vuvodo -x -y": ([sfx, "-x", "-y", "-i"], x, True),
            "unzipsfx -o -qq": ([zsfx, "-o", "-qq"], x, True),
        }
        if libdeflate:
            gz_commands["libdeflate-gunzip -dc"] = (["libdeflate-gunzip", "-dc", targz], work, False)
        turns = interleaved(gz_commands, args.rounds, prep) if args.rounds > 0 else {}

        counts = {}
        if args.callgrind and shutil.which("valgrind"):
            counts["vuvodo -t"] = callgrind([sfx, "-t", "-i"], work)
            counts["unzipsfx -t"] = callgrind([zsfx, "-t"], work)
            if libdeflate:
                counts["libdeflate-gunzip -dc"] = callgrind(["libdeflate-gunzip", "-dc", targz], work)
            counts["gzip -dc"] = callgrind(["gzip", "-dc", targz], work)

        # Address-space randomisation moves where the C library's pages fall
        # among the kernel's fault-around blocks, so one run says little:
        # the peak is taken over several runs of each, and beside it that of
        # /bin/true, which is the loader and the C library alone.
        rss_module, rss_unzipsfx, rss_true = [], [], []
        for _ in range(args.rss_runs):
            subprocess.run(prep, shell=True, check=True)
            rss_module.append(peak_rss_kib([sfx, "-x", "-y", "-i"], x))
            subprocess.run(prep, shell=True, check=True)
            rss_unzipsfx.append(peak_rss_kib([zsfx, "-o", "-qq"], x))
            rss_true.append(peak_rss_kib(["/bin/true"], x))
        subprocess.run(f"chmod -R u+w {x}", shell=True)
        stripped = os.path.join(work, "vuvodo.stripped")
        subprocess.run(["strip", "--strip-all", "-o", stripped, module], check=True)
        sizes = {"c.sfx": os.path.getsize(sfx), "c_unzipsfx": os.path.getsize(zsfx), "c.tar.gz": os.path.getsize(targz)}
        ldd = subprocess.run(["ldd", module], stdout=subprocess.PIPE, text=True).stdout
        stripped_size = os.path.getsize(stripped)
    finally:
        subprocess.run(["chmod", "-R", "u+w", work], stderr=subprocess.DEVNULL)
        shutil.rmtree(work, ignore_errors=True)

    print(f"Corpus: {corpus}; kivpack -{args.level}; {args.runs} runs each after a warm-up; "
          f"{'hyperfine' if shutil.which('hyperfine') else 'timed here'}; scratch on /dev/shm")
    print(f"Inputs: c.sfx {sizes['c.sfx']:,} bytes, c_unzipsfx {sizes['c_unzipsfx']:,}, "
          f"c.tar.gz {sizes['c.tar.gz']:,}")
    print()
    print(f"{'command':<24} {'mean (ms)':>10} {'sd':>7} {'min':>8} {'max':>8}")
    print("-" * 61)
    for k, r in results.items():
        print(f"{k:<24} {r['mean'] * 1e3:>10.1f} {r['sd'] * 1e3:>7.1f} {r['min'] * 1e3:>8.1f} {r['max'] * 1e3:>8.1f}")
    print()
    print("Ratios of the means (spread: one standard deviation, both sides combined)")
    pairs = [("vuvodo -t", "libdeflate-gunzip -dc", "target <= 1.0"), ("vuvodo -t", "gzip -dc", ""),
             ("vuvodo -t", "unzipsfx -t", "target <= 0.333"), ("vuvodo -x -y", "unzipsfx -o -qq", "target <= 0.5")]
    for a, b, target in pairs:
        if a in results and b in results:
            r, s = ratio(results[a], results[b])
            print(f"  {a:<14} / {b:<22} {r:6.3f} +- {s:.3f}   {target}")
    if turns:
        print()
        print(f"Taking turns: {args.rounds} rounds, each command once per round; ratio per round "
              f"(lower quartile, median, upper quartile); times in ms (median)")
        for a, b, target in pairs:
            if a in turns and b in turns:
                per_round = [ta / tb for ta, tb in zip(turns[a], turns[b])]
                lo, med, hi = quartiles(per_round)
                print(f"  {a:<14} / {b:<22} {lo:6.3f} {med:6.3f} {hi:6.3f}   "
                      f"({statistics.median(turns[a]) * 1e3:.1f} / {statistics.median(turns[b]) * 1e3:.1f})   {target}")
    if counts:
        print()
        print("Instruction counts (callgrind, one run)")
        for k, v in counts.items():
            print(f"  {k:<24} {v:>15,}" if v else f"  {k:<24} (not measured)")
    print()
    print("Footprint")
    print(f"  module stripped          {stripped_size:>10,} bytes   (target <= 32,768; unzipsfx "
          f"{os.path.getsize(unzipsfx):,})")
    libs = [line.split()[0] for line in ldd.splitlines() if "=>" in line or "ld-linux" in line]
    print(f"  module libraries         {', '.join(libs)}")
    if rss_module and None not in rss_module:
        print(f"  peak RSS over {len(rss_module)} runs (KiB)    median      min      max   runs > 1,536")
        for name, values in (("vuvodo -x -y", rss_module), ("unzipsfx -o -qq", rss_unzipsfx),
                             ("/bin/true", rss_true)):
            over = sum(1 for v in values if v > 1536)
            print(f"    {name:<26} {statistics.median(values):>8,.0f} {min(values):>8,} {max(values):>8,}"
                  f"   {over:>4}")
        print("    (target: vuvodo -x of the corpus <= 1,536 KiB)")


if __name__ == "__main__":
    main()
