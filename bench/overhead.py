#!/usr/bin/python3
"""What pixmuter-cli adds per file above the codec libraries, in counts that a busy machine
does not move: instructions (valgrind's callgrind, every process of the run), page faults
(perf stat, or the reaped children's rusage where perf is missing) and system calls
(strace -f -c); beside them CPU time (user + system, the least of --runs), which a busy
machine moves far less than wall time.

Each row of the overhead table is run twice on the same files:
  raw  codec-limit --once: the least one-process converter over the same libraries (read,
       decode, encode, write), freed memory kept in its heap;
  cli  pixmuter-cli --jobs 1 on hard links of the files, workers and all.
The difference, divided by the number of files, is what a file costs above the codecs.
Wall time is not taken here: bench/run.sh measures it on an idle machine.

  overhead.py --lists DIR --limit PATH --cli PATH [--only jpg2bmp,...] [--no-callgrind] [--out FILE]

Standard library only. Writes overhead.json (in the results) and prints the table.
"""
import argparse
import glob
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

BENCH = os.path.dirname(os.path.abspath(__file__))
RESULTS = os.path.join(BENCH, "work", "results")
# The rows of "Overhead above the codec libraries" that the issue holds to 1.15, and the
# photos set's rows, in that order; a list missing from --lists is left out.
ROWS = ["jpg2bmp", "alpha2ico", "mixed", "jpg2png", "png2jpg", "png2png", "jpg2tiff", "jpg2gif",
        "pho2bmp", "pho2jpg", "pho2gif"]
# libhwy (loaded with libjxl) times its clock with rdtscp as it loads, which valgrind 3.19
# cannot run: under callgrind every process gets this stand-in (valgrind-hwy-shim.c).
SHIM_SOURCE = os.path.join(BENCH, "valgrind-hwy-shim.c")
# pixmuter-cli ends its workers and fork server with SIGKILL, which leaves callgrind no
# moment to write what it counted: each process writes its counts every this many basic
# blocks instead, so at most that much (about 5 million instructions) of each process
# ended so goes uncounted, against some hundreds of millions per file.
DUMP_EVERY_BB = 1000000


def files_of(lists, row):
    with open(os.path.join(lists, row + ".txt")) as f:
        lines = [l.strip() for l in f if l.strip()]
    return lines[0].split(" ", 1)[1], lines[1:]


def command(kind, args, row, fmt, files, scratch):
    if kind == "raw":
        return [args.limit, "--lists", args.lists, "--once", row, "--tmp", scratch,
                "--png-level", str(args.png_level), "--tiff-level", str(args.tiff_level),
                "--gif-speed", str(args.gif_speed)]
    links = []
    for f in files:
        dst = os.path.join(scratch, os.path.basename(f))
        if not os.path.exists(dst):
            os.link(f, dst)
        links.append(dst)
    return [args.cli, "--jobs", "1", "--to", fmt] + links


def clean(scratch):
    for n in os.listdir(scratch):
        if "_Q." in n or n.startswith("pixmuter-bench-once"):
            os.remove(os.path.join(scratch, n))


def faults(cmd, scratch, runs):
    """Page faults of the whole process tree, and its CPU milliseconds (user + system; the
    least of `runs`: CPU time moves with the load, if far less than wall time does)."""
    import resource
    counts, cpu = [], []
    for _ in range(runs):
        clean(scratch)
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        p = subprocess.run((["perf", "stat", "-x", ",", "-e", "minor-faults,major-faults", "--"]
                            if shutil.which("perf") else []) + cmd,
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        if p.returncode != 0:
            sys.exit(f"overhead: {' '.join(cmd[:4])} ... failed: {p.stderr[-300:]}")
        got = {}
        for line in p.stderr.splitlines():
            parts = line.split(",")
            if len(parts) > 2 and parts[0].strip().isdigit():
                got[parts[2]] = int(parts[0])
        # perf counts every process of the tree, reaped or not; rusage only those reaped.
        counts.append(got["minor-faults"] + got.get("major-faults", 0) if "minor-faults" in got else
                      (after.ru_minflt - before.ru_minflt) + (after.ru_majflt - before.ru_majflt))
        cpu.append(1000 * ((after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)))
    return min(counts), min(cpu)


def syscalls(cmd, scratch):
    """System calls of the whole process tree, in all and the five most frequent."""
    clean(scratch)
    out = os.path.join(scratch, ".strace")
    subprocess.run(["strace", "-f", "-c", "-o", out, "--"] + cmd, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    total, top = None, []
    with open(out) as f:
        for line in f:
            m = re.match(r"\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:(\d+)\s+)?(\w+)\s*$", line)
            if m and m.group(3) != "total":
                top.append((int(m.group(1)), m.group(3)))
            t = re.match(r"\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:\d+\s+)?total", line)
            if t:
                total = int(t.group(1))
    os.remove(out)
    top.sort(reverse=True)
    return total, top[:5]


def shim(scratch):
    path = os.path.join(scratch, "hwy-shim.so")
    subprocess.run(["cc", "-O2", "-shared", "-fPIC", "-o", path, SHIM_SOURCE], check=True)
    return path


def instructions(cmd, scratch):
    """User-space instructions of every process of the run (callgrind, children traced).
    Under valgrind pixmuter-cli cannot start its workers (they are made by clone with
    CLONE_PARENT) and converts in its own process: the same code, so this counts the
    conversion's and the CLI's own instructions; what the workers add besides is the
    kernel's, in the faults, system calls and CPU time."""
    clean(scratch)
    outdir = tempfile.mkdtemp(prefix="callgrind-", dir=scratch)
    env = dict(os.environ, LD_PRELOAD=shim(scratch))
    subprocess.run(["valgrind", "--tool=callgrind", "--trace-children=yes", f"--dump-every-bb={DUMP_EVERY_BB}",
                    f"--callgrind-out-file={outdir}/cg.%p"] + cmd,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    total = 0
    for path in glob.glob(os.path.join(outdir, "cg.*")):
        with open(path) as f:
            for line in f:
                if line.startswith("totals:"):
                    total += int(line.split()[1])
                    break
    shutil.rmtree(outdir, ignore_errors=True)
    return total


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--lists", default=os.path.join(RESULTS, "lists"))
    ap.add_argument("--limit", default=os.path.join(BENCH, "work", "build", "codec-limit"))
    ap.add_argument("--cli", default=os.path.join(os.path.dirname(BENCH), "build-bench", "pixmuter-cli"))
    ap.add_argument("--only", default="")
    ap.add_argument("--png-level", type=int, default=5)
    ap.add_argument("--tiff-level", type=int, default=2)
    ap.add_argument("--gif-speed", type=int, default=10)
    ap.add_argument("--no-callgrind", action="store_true", help="faults and system calls only (callgrind is slow)")
    ap.add_argument("--runs", type=int, default=3, help="runs for the faults and CPU time (the least counts)")
    ap.add_argument("--out", default=os.path.join(RESULTS, "overhead.json"))
    args = ap.parse_args()
    rows = [r for r in ROWS if os.path.exists(os.path.join(args.lists, r + ".txt"))]
    if args.only:
        rows = [r for r in rows if r in args.only.split(",")]
    missing = [t for t in ["strace"] + ([] if args.no_callgrind else ["valgrind", "cc"])
               if not shutil.which(t)]
    if missing:
        sys.exit(f"overhead: {', '.join(missing)} missing (bench/install-peers.sh installs them)")
    report = dict(rows=[])
    for row in rows:
        fmt, files = files_of(args.lists, row)
        entry = dict(row=row, fmt=fmt, files=len(files))
        for kind in ("raw", "cli"):
            scratch = tempfile.mkdtemp(prefix=f"overhead-{row}-{kind}-", dir=os.path.join(BENCH, "work"))
            cmd = command(kind, args, row, fmt, files, scratch)
            m = {}
            m["faults"], m["cpu_ms"] = faults(cmd, scratch, args.runs)
            m["syscalls"], m["top_syscalls"] = syscalls(cmd, scratch)
            if not args.no_callgrind:
                m["instructions"] = instructions(cmd, scratch)
            shutil.rmtree(scratch, ignore_errors=True)
            entry[kind] = m
        report["rows"].append(entry)
        print_row(entry, flush=True)
    os.makedirs(os.path.dirname(args.out), exist_ok=True)
    with open(args.out, "w") as f:
        json.dump(report, f, indent=1)
    print("\n".join(table(report)))


def per_file(entry, kind, key):
    v = entry[kind].get(key)
    return v / entry["files"] if v is not None else None


def print_row(e, flush=False):
    parts = [f"{e['row']:9} {e['files']:2} files"]
    for key in ("instructions", "faults", "syscalls", "cpu_ms"):
        if e["raw"].get(key) is not None:
            parts.append(f"{key} raw {e['raw'][key]:,} cli {e['cli'][key]:,}")
    print("  ".join(parts), flush=flush)


def table(report):
    """Markdown: per file, raw and CLI, their difference and ratio, for each counter."""
    lines = ["| conversion | files | Minstr/file raw | CLI | CLI ÷ raw | page faults/file raw | CLI | CLI − raw | "
             "syscalls/file raw | CLI | CLI − raw | CPU ms/file raw | CLI | CLI ÷ raw |",
             "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for e in report["rows"]:
        def f(kind, key, scale=1.0):
            v = per_file(e, kind, key)
            return v / scale if v is not None else None
        ir, ic = f("raw", "instructions", 1e6), f("cli", "instructions", 1e6)
        fr, fc = f("raw", "faults"), f("cli", "faults")
        sr, sc = f("raw", "syscalls"), f("cli", "syscalls")
        cr, cc = f("raw", "cpu_ms"), f("cli", "cpu_ms")
        show = lambda v, d=0: "—" if v is None else f"{v:,.{d}f}"
        ratio = lambda a, b: "—" if a is None or b is None or not a else f"{b / a:.2f}×"
        lines.append(f"| {e['row']} | {e['files']} | {show(ir, 1)} | {show(ic, 1)} | {ratio(ir, ic)} | "
                     f"{show(fr)} | {show(fc)} | {show(fc - fr)} | {show(sr)} | {show(sc)} | {show(sc - sr)} | "
                     f"{show(cr, 1)} | {show(cc, 1)} | {ratio(cr, cc)} |")
    return lines


if __name__ == "__main__":
    main()
