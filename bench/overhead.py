#!/usr/bin/python3
"""What pixmuter-cli adds per file above the codec libraries, in counts that a busy machine
does not move: page faults (perf stat, or the reaped children's rusage where perf is
missing) and system calls (strace -f -c); beside them CPU time (user + system, the least of
--runs), which a busy machine moves far less than wall time. Instructions are not counted:
this VM has no instruction counter for perf, and under valgrind pixmuter-cli's workers
(cloned with CLONE_PARENT, ended with SIGKILL) are neither followed nor counted.

Each row of the overhead table is run twice on the same files:
  raw  codec-limit --once: the least one-process converter over the same libraries (read,
       decode, encode, write), freed memory kept in its heap;
  cli  pixmuter-cli --jobs 1 on hard links of the files, workers and all.
The difference, divided by the number of files, is what a file costs above the codecs.
Wall time is not taken here: bench/run.sh measures it on an idle machine.

  overhead.py --lists DIR --limit PATH --cli PATH [--only jpg2bmp,...] [--runs N] [--out FILE]

Standard library only. Writes overhead.json (in the results) and prints the table.
"""
import argparse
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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--lists", default=os.path.join(RESULTS, "lists"))
    ap.add_argument("--limit", default=os.path.join(BENCH, "work", "build", "codec-limit"))
    ap.add_argument("--cli", default=os.path.join(os.path.dirname(BENCH), "build-bench", "pixmuter-cli"))
    ap.add_argument("--only", default="")
    ap.add_argument("--png-level", type=int, default=5)
    ap.add_argument("--tiff-level", type=int, default=2)
    ap.add_argument("--gif-speed", type=int, default=10)
    ap.add_argument("--runs", type=int, default=3, help="runs for the faults and CPU time (the least counts)")
    ap.add_argument("--out", default=os.path.join(RESULTS, "overhead.json"))
    args = ap.parse_args()
    rows = [r for r in ROWS if os.path.exists(os.path.join(args.lists, r + ".txt"))]
    if args.only:
        rows = [r for r in rows if r in args.only.split(",")]
    missing = [t for t in ["strace"] if not shutil.which(t)]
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
    for key in ("faults", "syscalls", "cpu_ms"):
        if e["raw"].get(key) is not None:
            parts.append(f"{key} raw {e['raw'][key]:,} cli {e['cli'][key]:,}")
    print("  ".join(parts), flush=flush)


def table(report):
    """Markdown: per file, raw and CLI, and their difference or ratio, for each counter."""
    lines = ["| conversion | files | page faults/file raw | CLI | CLI − raw | syscalls/file raw | CLI | CLI − raw | "
             "CPU ms/file raw | CLI | CLI ÷ raw |",
             "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for e in report["rows"]:
        fr, fc = per_file(e, "raw", "faults"), per_file(e, "cli", "faults")
        sr, sc = per_file(e, "raw", "syscalls"), per_file(e, "cli", "syscalls")
        cr, cc = per_file(e, "raw", "cpu_ms"), per_file(e, "cli", "cpu_ms")
        show = lambda v, d=0: "—" if v is None else f"{v:,.{d}f}"
        ratio = "—" if not cr or cc is None else f"{cc / cr:.2f}×"
        lines.append(f"| {e['row']} | {e['files']} | {show(fr)} | {show(fc)} | {show(fc - fr)} | "
                     f"{show(sr)} | {show(sc)} | {show(sc - sr)} | {show(cr, 1)} | {show(cc, 1)} | {ratio} |")
    return lines


if __name__ == "__main__":
    main()
