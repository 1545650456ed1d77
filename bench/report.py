#!/usr/bin/python3
"""Turns bench/work/results/*.json into tables (report.md) and a plot (plot.png, gnuplot).

Targets checked (the numbers below):
  speed    Pixmuter's median wall time <= 0.8 x the fastest peer's, same number of workers
  size     Pixmuter's total output <= 1.05 x the smallest peer output for the conversion
  overhead pixmuter-cli --jobs 1 <= 1.2 x (raw decode + raw encode) of the same libraries
  isolation pixmuter-cli with workers <= 1.05 x the same CLI built without them (2 workers, median
           over alternating rounds of the per-round wall ratio: bench.py --phase isolation)
  memory   peak per worker above the process baseline <= source + 2 x frame + output
  window   10,000-file drop shown within 200 ms; event loop never blocked > 50 ms
"""
import argparse
import json
import os
import re
import shutil
import statistics
import subprocess
import sys

BENCH = os.path.dirname(os.path.abspath(__file__))
RESULTS = os.path.join(BENCH, "work", "results")
SPEED_TARGET, SIZE_TARGET, OVERHEAD_TARGET = 0.8, 1.05, 1.15
ISOLATION_TARGET = 1.05  # workers' time over the same CLI built to convert in-process
INPROCESS_TOOL = "pixmuter (in-process)"
SHOWN_TARGET_MS, BLOCK_TARGET_MS = 200, 50


def load(name):
    p = os.path.join(RESULTS, name)
    if not os.path.exists(p):
        return None
    with open(p) as f:
        return json.load(f)


def cmd(c):
    try:
        return subprocess.run(c, shell=True, capture_output=True, text=True, timeout=30).stdout.strip()
    except Exception:
        return ""


def pkgver(p):
    return cmd(f"dpkg-query -W -f='${{Version}}' {p} 2>/dev/null") or "?"


def environment():
    mem = cmd("awk '/MemTotal/ {printf \"%.1f GiB\", $2/1048576}' /proc/meminfo")
    cpu = cmd("grep -m1 'model name' /proc/cpuinfo | cut -d: -f2").strip()
    env = dict(
        nproc=cmd("nproc"), cpu=cpu, ram=mem, kernel=cmd("uname -r"),
        os=cmd(". /etc/os-release && echo $PRETTY_NAME"),
        compiler=cmd("g++ --version | head -1"),
    )
    tools = [
        ("ImageMagick (convert-im6.q16)", cmd("convert-im6.q16 -version | head -1 | sed 's/^Version: //'")),
        ("GraphicsMagick (gm)", cmd("gm version | head -1")),
        ("libvips (vips)", cmd("vips --version")),
        ("jxrlib tools (JxrEncApp/JxrDecApp)", "libjxr-tools " + pkgver("libjxr-tools")),
        ("djpeg", "libjpeg-turbo-progs " + pkgver("libjpeg-turbo-progs")),
        ("GNU time", pkgver("time")),
        ("gnuplot", cmd("gnuplot --version")),
        ("Google Benchmark", "libbenchmark-dev " + pkgver("libbenchmark-dev")),
    ]
    # What cmake/PixmuterDeps.cmake links (zlib: the tests' own slow pictures; Qt: the window).
    libs = [(p, pkgver(p)) for p in ["libjpeg62-turbo-dev", "libspng-dev", "libdeflate-dev", "zlib1g-dev",
                                     "libgif-dev", "libimagequant-dev", "libtiff-dev", "libjxr-dev", "libwebp-dev",
                                     "libheif-dev", "libjxl-dev", "qt6-base-dev"]]
    return env, tools, libs


def med(xs):
    return statistics.median(xs) if xs else None


def fmt_s(x):
    return "—" if x is None else (f"{x:.3f}" if x < 1 else f"{x:.2f}" if x < 100 else f"{x:.0f}")


def fmt_ratio(x):
    return "—" if x is None else f"{x:.2f}×"


def summarise_runs(data):
    """(conv, tool, setting) -> {workers: {wall, bytes, peak, n, ok}}"""
    table = {}
    for r in data["runs"]:
        k = (r["conv"], r["tool"], r["setting"])
        e = table.setdefault(k, {}).setdefault(r["workers"], dict(walls=[], cpus=[], bytes=[], peaks=[], ok=True,
                                                                  error=""))
        if r["ok"]:
            e["walls"].append(r["wall"])
            if r.get("cpu") is not None:
                e["cpus"].append(r["cpu"])
            e["bytes"].append(r["bytes"])
            e["peaks"].append(r["peak_kib"])
        else:
            e["ok"] = False
            e["error"] = r["error"]
    out = {}
    for k, per in table.items():
        out[k] = {w: dict(wall=med(e["walls"]), cpu=med(e["cpus"]), bytes=(max(e["bytes"]) if e["bytes"] else None),
                          peak=(max(e["peaks"]) if e["peaks"] else None), n=len(e["walls"]),
                          ok=e["ok"] and bool(e["walls"]), error=e["error"]) for w, e in per.items()}
    return out


def conversion_tables(data, summary):
    lines, verdicts, plotrows = [], [], []
    for conv, meta in data["conversions"].items():
        rows = [(t, s) for (c, t, s) in summary if c == conv]
        rows.sort(key=lambda ts: (not ts[0].startswith("pixmuter"), ts[0], ts[1]))
        px = summary.get((conv, "pixmuter", "default"), {})
        lines.append(f"\n### {meta['title']} ({len(meta['files'])} files, Pixmuter `--to {meta['fmt']}`)\n")
        lines.append("| tool | setting | 1 worker: s | ×Pixmuter | 2 workers: s | ×Pixmuter | CPU s (1w) | ×Pixmuter | output MB | peak RSS MiB (1w / 2w) | runs |")
        lines.append("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
        for tool, setting in rows:
            e = summary[(conv, tool, setting)]
            cells = [f"**{tool}**" if tool == "pixmuter" else tool, setting]
            for w in (1, 2):
                x = e.get(w, {})
                if not x.get("ok"):
                    cells += ["fail", x.get("error", "")[:60].replace("|", "/")]
                    continue
                p = px.get(w, {})
                ratio = x["wall"] / p["wall"] if p.get("ok") and tool != "pixmuter" else None
                cells += [fmt_s(x["wall"]), fmt_ratio(ratio) if tool != "pixmuter" else "1"]
            x1, p1 = e.get(1, {}), px.get(1, {})
            if x1.get("ok") and x1.get("cpu") is not None:
                r = x1["cpu"] / p1["cpu"] if p1.get("ok") and p1.get("cpu") and tool != "pixmuter" else None
                cells += [fmt_s(x1["cpu"]), fmt_ratio(r) if tool != "pixmuter" else "1"]
            else:
                cells += ["—", "—"]
            b = [e.get(w, {}).get("bytes") for w in (1, 2)]
            b = next((x for x in b if x), None)
            cells.append("—" if b is None else f"{b / 1e6:.3f}" if b < 1e7 else f"{b / 1e6:.1f}")
            cells.append(" / ".join("—" if not e.get(w, {}).get("peak") else f"{e[w]['peak'] / 1024:.0f}" for w in (1, 2)))
            cells.append("/".join(str(e.get(w, {}).get("n", 0)) for w in (1, 2)))
            lines.append("| " + " | ".join(cells) + " |")
            for w in (1, 2):
                x = e.get(w, {})
                if x.get("ok") and (tool == "pixmuter" or not tool.startswith("pixmuter")):
                    plotrows.append((conv, tool, setting, w, x["bytes"] / 1e6, x["wall"]))

        lines += output_checks(data, conv)

        # Verdicts, per number of workers.
        peers = [(t, s) for (t, s) in rows if not t.startswith("pixmuter") and "reference" not in t]
        for w in (1, 2):
            p = px.get(w, {})
            cands = [(summary[(conv, t, s)][w]["wall"], t, s, summary[(conv, t, s)][w]["bytes"]) for t, s in peers
                     if summary[(conv, t, s)].get(w, {}).get("ok")]
            if not p.get("ok") or not cands:
                verdicts.append(dict(conv=conv, title=meta["title"], workers=w, ok=False,
                                     note="Pixmuter failed: " + p.get("error", "") if not p.get("ok") else "no peer"))
                continue
            fastest = min(cands)
            smallest = min(c[3] for c in cands)
            cpu_cands = [summary[(conv, t, s)][1]["cpu"] for t, s in peers
                         if summary[(conv, t, s)].get(1, {}).get("ok") and summary[(conv, t, s)][1].get("cpu")]
            p1 = px.get(1, {})
            cpu_ratio = p1["cpu"] / min(cpu_cands) if p1.get("ok") and p1.get("cpu") and cpu_cands else None
            matched = [c for c in cands if c[3] <= SIZE_TARGET * p["bytes"] and c[3] * SIZE_TARGET >= p["bytes"]]
            verdicts.append(dict(conv=conv, title=meta["title"], workers=w, ok=True, px=p["wall"], px_bytes=p["bytes"],
                                 fastest=fastest, time_ratio=p["wall"] / fastest[0],
                                 size_ratio=p["bytes"] / smallest, cpu_ratio=cpu_ratio,
                                 smallest=smallest))
    return lines, verdicts, plotrows


def isolation_table(data, summary):
    """Workers over in-process, per conversion and number of workers (wall and CPU medians)."""
    lines = [f"| conversion | workers | with workers: s | in-process: s | ÷ wall (≤ {ISOLATION_TARGET:.2f}) | "
             "CPU s with / without | ÷ CPU |", "|---|---:|---:|---:|---:|---:|---:|"]
    for conv, meta in data["conversions"].items():
        px, ip = summary.get((conv, "pixmuter", "default")), summary.get((conv, INPROCESS_TOOL, "built without workers"))
        if not px or not ip:
            continue
        for w in (1, 2):
            a, b = px.get(w, {}), ip.get(w, {})
            if not a.get("ok") or not b.get("ok"):
                lines.append(f"| {meta['title']} | {w} | — | — | fail | — | — |")
                continue
            r = a["wall"] / b["wall"]
            cpu = (f"{a['cpu']:.2f} / {b['cpu']:.2f}", f"{a['cpu'] / b['cpu']:.2f}") if a.get("cpu") and b.get("cpu") \
                else ("—", "—")
            mark = " ✓" if r <= ISOLATION_TARGET else " ✗" if w == 2 else ""
            lines.append(f"| {meta['title']} | {w} | {fmt_s(a['wall'])} | {fmt_s(b['wall'])} | {r:.2f}{mark} | "
                         f"{cpu[0]} | {cpu[1]} |")
    return lines if len(lines) > 2 else []


def isolation_stats(iso):
    """(conv, workers) -> the per-round ratios workers ÷ in-process of the isolation phase, with
    their medians and extremes. The two runs of a round ran back to back, so the ratio of the
    pair, not of separate medians, is what cancels the machine's drift."""
    rounds = {}
    for r in iso["runs"]:
        rounds.setdefault((r["conv"], r["workers"]), {}).setdefault(r["round"], {})[r["tool"]] = r
    out = {}
    for key, per in rounds.items():
        walls, cpus, errors, differ, wrong = [], [], [], [], []
        a_walls, b_walls, a_cpus, b_cpus, a_peak, b_peak = [], [], [], [], 0, 0
        for rnd, pair in sorted(per.items()):
            a, b = pair.get("pixmuter"), pair.get(INPROCESS_TOOL)
            if not a or not b:
                continue  # a round cut short
            for t, x in (("with workers", a), ("in-process", b)):
                wrong += [f"{t}: {f}: {problem}" for f, problem in sorted((x.get("check") or {}).items())]
            bad = [(t, x) for t, x in (("with workers", a), ("in-process", b)) if not x["ok"]]
            if bad:
                errors += [f"{t}: {x['error'] or 'failed'}" for t, x in bad]
                continue
            walls.append(a["wall"] / b["wall"])
            a_walls.append(a["wall"])
            b_walls.append(b["wall"])
            if a.get("cpu") and b.get("cpu"):
                cpus.append(a["cpu"] / b["cpu"])
                a_cpus.append(a["cpu"])
                b_cpus.append(b["cpu"])
            a_peak, b_peak = max(a_peak, a["peak_kib"]), max(b_peak, b["peak_kib"])
            if a["bytes"] != b["bytes"]:
                differ.append(rnd)
        out[key] = dict(n=len(walls), wall=med(walls), wall_lo=min(walls, default=None), wall_hi=max(walls, default=None),
                        cpu=med(cpus), cpu_lo=min(cpus, default=None), cpu_hi=max(cpus, default=None),
                        a_wall=med(a_walls), b_wall=med(b_walls), a_cpu=med(a_cpus), b_cpu=med(b_cpus),
                        a_peak=a_peak, b_peak=b_peak, errors=errors, differ=differ, wrong=wrong)
    return out


def isolation_rounds_table(iso):
    """The isolation phase's table: per row and number of workers, median and spread of the
    per-round ratios; the 5 % rule on the 2-worker median wall."""
    stats = isolation_stats(iso)
    budget = 0
    lines = [f"| conversion | workers | rounds | with workers: s | in-process: s | ÷ wall, median (≤ {ISOLATION_TARGET:.2f}) "
             "| | ÷ wall, lowest – highest | ÷ CPU, median | ÷ CPU, lowest – highest | CPU s with / without "
             "| peak RSS MiB with / without |",
             "|---|---:|---:|---:|---:|---:|:-:|---:|---:|---:|---:|---:|"]
    over, judged, cut, notes = [], 0, [], []
    short = False
    for conv, meta in iso["conversions"].items():
        asked = meta.get("asked", iso["rounds"])
        planned = {w: meta.get("rounds", {}).get(str(w), asked) for w in (1, 2)}
        for w in (1, 2):
            x = stats.get((conv, w))
            if x is None:
                continue
            if planned[w] < asked:
                cut.append(f"{meta['title']} {w}w: {planned[w]} of {asked}")
                budget = max(budget, meta.get("budget_min") or 0)
            rounds = f"{x['n']}" + ("\\*" if planned[w] < asked else "")
            if planned[w] > asked:
                rounds += "†"
                short = True
            if x["errors"]:
                notes.append(f"- {meta['title']}, {w} worker{'s' if w > 1 else ''}: "
                             f"{len(x['errors'])} failed run(s): {x['errors'][0][:120]}")
            if x["differ"]:
                notes.append(f"- {meta['title']}, {w} worker{'s' if w > 1 else ''}: the two builds wrote different "
                             f"output sizes in round(s) {', '.join(map(str, x['differ']))}")
            if x["wrong"]:
                notes.append(f"- {meta['title']}, {w} worker{'s' if w > 1 else ''}: outputs that do not show their "
                             f"source (as in the peers' check): {'; '.join(x['wrong'][:4])}")
            if not x["n"]:
                lines.append(f"| {meta['title']} | {w} | {rounds} | — | — | fail | {'✗' if w == 2 else ''} | — | — | — | — | — |")
                if w == 2:
                    judged += 1
                    over.append(meta["title"])
                continue
            mark = ""
            if w == 2:
                judged += 1
                mark = "✓" if x["wall"] <= ISOLATION_TARGET else "✗"
                if mark == "✗":
                    over.append(meta["title"])
            cpu = "—" if x["cpu"] is None else f"{x['cpu']:.3f}"
            cpu_spread = "—" if x["cpu"] is None else f"{x['cpu_lo']:.3f} – {x['cpu_hi']:.3f}"
            cpu_s = "—" if x["a_cpu"] is None else f"{fmt_s(x['a_cpu'])} / {fmt_s(x['b_cpu'])}"
            lines.append(f"| {meta['title']} | {w} | {rounds} | {fmt_s(x['a_wall'])} | {fmt_s(x['b_wall'])} | "
                         f"{x['wall']:.3f} | {mark} | {x['wall_lo']:.3f} – {x['wall_hi']:.3f} | {cpu} | {cpu_spread} | "
                         f"{cpu_s} | {x['a_peak'] / 1024:.0f} / {x['b_peak'] / 1024:.0f} |")
    if len(lines) == 2:
        return []
    lines.append("")
    if cut:
        lines.append(f"\\* Fewer rounds than asked, to keep the phase within about "
                     f"{budget:g} minutes: 1-worker rounds went first (the rule is read at 2 workers), then "
                     f"2-worker rounds of the slowest rows, whose long runs already average the machine's noise "
                     f"over more time "
                     f"({', '.join(cut)}).\n")
    if short:
        lines.append("† More rounds than asked: a short run moves by as much as the cost being measured from "
                     "one run to the next, so such a row is repeated until each build has run about "
                     f"{iso.get('short_row_s', 10):g} s in all (at most {iso.get('short_row_rounds', 30)} rounds).\n")
    lines.append(f"2-worker rows over {ISOLATION_TARGET:.2f} (median wall): {len(over)} of {judged}"
                 + (f": {', '.join(over)}." if over else "."))
    if notes:
        lines += [""] + notes
    return lines


def output_checks(data, conv):
    """The varied rows: which files a tool rejected, and which outputs of its first run do not
    show their source (bench.py's check_outputs)."""
    runs = [r for r in data["runs"] if r["conv"] == conv and (r.get("check") is not None or r.get("failed_files"))]
    if not runs:
        return []
    rejected, wrong, checked = {}, {}, set()
    for r in runs:
        for f in r.get("failed_files") or []:
            rejected.setdefault(r["tool"], set()).add(f)
        if r.get("check") is not None:
            checked.add(r["tool"])
            for f, problem in r["check"].items():
                wrong.setdefault(r["tool"], {})[f] = problem
    out = ["", "Files a tool failed on, and outputs of its first run (1 worker) that do not show their source "
           "(32×32 thumbnails on white, mean difference over 12/255, or another size):", ""]
    for tool in sorted(set(rejected) | checked, key=lambda t: (not t.startswith("pixmuter"), t)):
        notes = [f"failed on {', '.join(sorted(rejected[tool]))}"] if tool in rejected else []
        notes += [f"{f}: {p}" for f, p in sorted(wrong.get(tool, {}).items()) if f not in rejected.get(tool, ())]
        out.append(f"- {tool}: " + ("; ".join(notes) if notes else "every output matches its source"))
    return out


def verdict_table(verdicts):
    lines = ["| conversion | workers | Pixmuter s | fastest peer | its s | Pixmuter ÷ fastest (≤ 0.80) | speed | Pixmuter ÷ smallest output (≤ 1.05) | size | CPU time ÷ least peer CPU (1w) |",
             "|---|---:|---:|---|---:|---:|:-:|---:|:-:|---:|"]
    for v in verdicts:
        if not v["ok"]:
            lines.append(f"| {v['title']} | {v['workers']} | — | — | — | — | ✗ ({v['note'][:50]}) | — | — | — |")
            continue
        t, tool, setting, _ = v["fastest"]
        sp = "✓" if v["time_ratio"] <= SPEED_TARGET else "✗"
        sz = "✓" if v["size_ratio"] <= SIZE_TARGET else "✗"
        cr = "" if v["workers"] != 1 or v.get("cpu_ratio") is None else f"{v['cpu_ratio']:.2f}"
        lines.append(f"| {v['title']} | {v['workers']} | {fmt_s(v['px'])} | {tool} ({setting}) | {fmt_s(t)} | "
                     f"{v['time_ratio']:.2f} | {sp} | {v['size_ratio']:.3f} | {sz} | {cr} |")
    return lines


def limit_table(limit, summary, data):
    """Stage times from codec-limit, in CPU seconds (wall seconds where they differ much are
    in limit.json); the target compares them with pixmuter-cli --jobs 1 on the same files."""
    if not limit:
        return ["(codec-limit was not run)"], []
    unit = {"ms": 1e-3, "us": 1e-6, "ns": 1e-9, "s": 1.0}
    # The least of the repetitions: the first run after a conversion's set-up pays for fresh
    # memory, and a shared machine only ever adds time.
    stages = {}
    for b in limit["benchmarks"]:
        if b.get("run_type", "iteration") != "iteration":
            continue
        m = re.match(r"([^/]+)/([^/]+)", b.get("run_name", b["name"]))
        if not m:
            continue
        conv, stage = m.groups()
        st = stages.setdefault(conv, {})
        if b.get("error_occurred"):
            st.setdefault(stage, None)
            continue
        k = unit[b.get("time_unit", "ms")]
        wall, cpu_s = b["real_time"] * k, b["cpu_time"] * k
        if stage == "cli":
            cpu_s = b.get("cli_cpu_s", cpu_s)
        old = st.get(stage)
        st[stage] = (wall, cpu_s) if old is None else (min(old[0], wall), min(old[1], cpu_s))
    def cpu(st, k):
        return st[k][1] if st.get(k) else None

    lines = ["CPU seconds (the machine was shared; wall times are in `limit.json`), least of 3 runs, on the 8 photos of "
             "2.3-4.9 MP (and the 3 transparent PNGs; the mixed drop: its members among those). The CLI column is "
             "`pixmuter-cli --jobs 1` run by the harness on the same files (user + system time of the process and its "
             "workers, start included), which reads every source and writes every result as a new file; the raw side "
             "is held to the same work: its decode and encode plus reading the sources and writing new files of its "
             "results' sizes (read + write files).\n",
             "| conversion | raw decode | raw encode | raw decode + encode | read + write files | pix decode | "
             f"pix orient + layout | pix encode | pix write | ConvertImageEx in process | pixmuter-cli --jobs 1 | "
             f"CLI ÷ raw with files (≤ {OVERHEAD_TARGET}) | | CLI ÷ raw codecs alone | in-process ÷ raw with files | CLI wall ÷ raw wall with files |",
             "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|:-:|---:|---:|---:|"]
    out = []
    for conv in data["conversions"]:
        if "~" in conv:
            continue
        st = stages.get(conv, {})
        rd, re_, io = cpu(st, "raw_decode"), cpu(st, "raw_encode"), cpu(st, "raw_io")
        raw = rd + re_ if rd is not None and re_ is not None else None
        cli = cpu(st, "cli")
        codecs_only = cli / raw if cli and raw else None
        ratio = cli / (raw + io) if cli and raw and io is not None else None
        inproc = cpu(st, "pix_convert") / (raw + io) if cpu(st, "pix_convert") and raw and io is not None else None
        raw_wall = (st["raw_decode"][0] + st["raw_encode"][0] + st["raw_io"][0]
                    if st.get("raw_decode") and st.get("raw_encode") and st.get("raw_io") else None)
        ratio_wall = st["cli"][0] / raw_wall if st.get("cli") and raw_wall else None
        ok = ratio is not None and ratio <= OVERHEAD_TARGET
        out.append(dict(conv=conv, raw=raw, cli=cli, ratio=ratio, ratio_wall=ratio_wall, stages=st))
        lines.append(f"| {data['conversions'][conv]['title']} | {fmt_s(rd)} | {fmt_s(re_)} | {fmt_s(raw)} | {fmt_s(io)} | "
                     f"{fmt_s(cpu(st, 'pix_decode'))} | {fmt_s(cpu(st, 'pix_prepare'))} | {fmt_s(cpu(st, 'pix_encode'))} | "
                     f"{fmt_s(cpu(st, 'pix_write'))} | {fmt_s(cpu(st, 'pix_convert'))} | {fmt_s(cli)} | "
                     f"{fmt_ratio(ratio)} | {'✓' if ok else '✗'} | {fmt_ratio(codecs_only)} | {fmt_ratio(inproc)} | "
                     f"{fmt_ratio(ratio_wall)} |")
    return lines, out


def memory_table(mem):
    if not mem:
        return ["(memory pass was not run)"]
    lines = [f"Baseline (pixmuter-cli converting an 8×8 file): {mem['baseline_kib'] / 1024:.1f} MiB.\n",
             "| conversion | files | worst file | its peak MiB | above baseline MiB | budget MiB | used ÷ budget (≤ 1) | |",
             "|---|---:|---|---:|---:|---:|---:|:-:|"]
    by = {}
    for f in mem["files"]:
        by.setdefault(f["conv"], []).append(f)
    for conv, fs in by.items():
        worst = max(fs, key=lambda f: f["used_bytes"] / f["budget_bytes"])
        r = worst["used_bytes"] / worst["budget_bytes"]
        lines.append(f"| {conv} | {len(fs)} | {os.path.basename(worst['file'])} ({worst['width']}×{worst['height']}) | "
                     f"{worst['peak_kib'] / 1024:.1f} | {worst['used_bytes'] / 2**20:.1f} | {worst['budget_bytes'] / 2**20:.1f} | "
                     f"{r:.2f} | {'✓' if r <= 1 else '✗'} |")
    return lines


def window_lines(model, window):
    lines = []
    if model:
        lines.append(f"Batch model alone (`model-bench`, {model['files']} files, {model['workers']} workers, to {model['format']}): "
                     f"drop() {model['drop_ms']:.1f} ms; rows built for display {model['rows_shown_ms']:.1f} ms; "
                     f"longest deliver() + row texts {model['deliver_max_ms']:.2f} ms (p99 {model['deliver_p99_ms']:.3f} ms, "
                     f"{model['deliver_calls']} calls, at most {model['rows_per_deliver_max']:.0f} rows at once); "
                     f"longest turn of the owner loop {model['loop_turn_max_ms']:.1f} ms; cancel() of a "
                     f"{model['files']}-file queue {model['cancel_ms']:.1f} ms; all converted in {model['convert_all_s']:.2f} s "
                     f"({model['success']} success, {model['fail']} fail).")
    if window:
        lines.append("")
        lines.append(f"Main window, offscreen (`window-bench`, {window['files']} files as one drop event, to {window['format']}): "
                     f"drop until painted with all {window['view_rows'] - 1} rows: **{window['drop_to_shown_ms']:.1f} ms** "
                     f"(target ≤ {SHOWN_TARGET_MS}); longest event-loop block while converting: **{window['gap_max_ms']:.1f} ms** "
                     f"(target ≤ {BLOCK_TARGET_MS}); converted in {window['convert_all_s']:.2f} s "
                     f"({window['success']} success, {window['fail']} fail, {window['workers']} workers).")
    return lines or ["(window benchmarks were not run)"]


def plot(plotrows, data, path):
    """Time against output size, one panel per conversion; filled = 2 workers, open = 1."""
    if not plotrows or not shutil.which("gnuplot"):
        return False
    convs = list(data["conversions"])
    tools = sorted({(r[1]) for r in plotrows}, key=lambda t: (t != "pixmuter", t))
    colours = ["#d62728", "#1f77b4", "#2ca02c", "#9467bd", "#ff7f0e", "#8c564b", "#17becf", "#7f7f7f"]
    colour = {t: colours[i % len(colours)] for i, t in enumerate(tools)}
    rows = -(-len(convs) // 3)
    gp = [f"set terminal pngcairo size 1500,{450 * rows} font 'DejaVu Sans,9'", f"set output '{path}'",
          f"set multiplot layout {rows},3 title 'Median wall time against total output size (filled: 2 workers, open: 1 worker)' font ',12'",
          "set grid", "set key off", "set xlabel 'output MB'", "set ylabel 'seconds'", "set offsets graph 0.08, graph 0.25, graph 0.12, graph 0.08"]
    for i, conv in enumerate(convs):
        pts = [r for r in plotrows if r[0] == conv]
        gp.append(f"$d{i} << EOD")
        for (_, tool, setting, w, mb, s) in pts:
            short = tool + (" (matched)" if setting.startswith("size-matched") else "")
            gp.append(f"{mb:.3f} {s:.3f} {w} \"{short}\" 0x{colour[tool][1:]}")
        gp.append("EOD")
        gp.append(f"set title \"{data['conversions'][conv]['title']}\" font ',11'")
        gp.append("set yrange [0:*]; set xrange [0:*]")
        gp.append(f"plot $d{i} using 1:($3==2?$2:1/0):5 with points pt 7 ps 1.6 lc rgb variable, "
                  f"$d{i} using 1:($3==1?$2:1/0):5 with points pt 6 ps 1.6 lc rgb variable, "
                  f"$d{i} using 1:($3==2?$2:1/0):4 with labels offset 0,0.9 font ',8'")
    gp.append("unset multiplot")
    script = os.path.join(RESULTS, "plot.gp")
    with open(script, "w") as f:
        f.write("\n".join(gp) + "\n")
    r = subprocess.run(["gnuplot", script], capture_output=True, text=True)
    if r.returncode != 0:
        print(r.stderr, file=sys.stderr)
    return r.returncode == 0


def main():
    global RESULTS
    ap = argparse.ArgumentParser()
    ap.add_argument("--publish", action="store_true", help="copy the plot to docs/benchmark-plot.png")
    ap.add_argument("--results", default=RESULTS, help="the folder with the result files")
    ap.add_argument("--isolation", default=None,
                    help="the isolation phase's result file (default: isolation.json in the results)")
    args = ap.parse_args()
    RESULTS = args.results
    data = load("runs.json")
    iso = load(args.isolation or "isolation.json")
    if not data and not iso:
        sys.exit("report: no runs.json nor isolation.json; run bench/run.sh first")
    summary = summarise_runs(data) if data else {}
    env, tools, libs = environment()
    md = ["# Benchmark results (generated by bench/report.py)\n"]
    loadinfo = os.path.join(RESULTS, "load.txt")
    if os.path.exists(loadinfo):
        md.append("```\n" + open(loadinfo).read().strip() + "\n```\n")
    md.append(f"Machine: {env['nproc']} cores, {env['cpu']}, {env['ram']} RAM; {env['os']}, kernel {env['kernel']}; {env['compiler']}.\n")
    md.append("| tool | version |\n|---|---|")
    md += [f"| {a} | {b} |" for a, b in tools]
    md.append("\n| library (Debian package) | version |\n|---|---|")
    md += [f"| {a} | {b} |" for a, b in libs]
    lines, plotrows = [], []
    if data:
        md.append(f"\nRounds: {data['rounds']}; a peer whose first run took ≥ {data['settle']}× Pixmuter's is not repeated. "
                  "Times are medians of the runs counted in the last column (1 worker / 2 workers).\n")
        lines, verdicts, plotrows = conversion_tables(data, summary)
        md.append("## Targets: speed and size\n")
        md += verdict_table(verdicts)
    else:
        md.append("\n(the peers phase was not run: no runs.json)")
    iso_lines = isolation_rounds_table(iso) if iso else []
    if iso_lines:
        md.append("\n## What the worker processes cost\n")
        counts = sorted({r["workers"] for r in iso["runs"]})
        measured_at = " and ".join(map(str, counts)) + (" worker" if counts == [1] else " workers")
        md.append(f"Measured apart from the peers (`bench.py --phase isolation`): pixmuter-cli and the same sources "
                  "built with `-DPIXMUTER_WORKERS=OFF` (conversions in the CLI's own threads), and nothing else, "
                  f"run back to back on the same files, {measured_at}; the build that goes first alternates "
                  "from round to round (with workers first, then in-process first, and so on), and every run "
                  f"starts after a sync and a rest of {iso['pause']:g} s. "
                  f"Each round gives one ratio, with workers ÷ in-process, per row and number of workers; "
                  f"the table shows the median over the rounds ({iso['rounds']} asked) and the lowest and "
                  "highest of them, for wall time and for CPU time (user + system of the CLI and the workers it "
                  "reaped). Peak RSS is that of the largest single process (with workers: the CLI or one "
                  "worker, not their sum). **The 5 % rule is read on the 2-worker median wall**: "
                  f"✗ marks a 2-worker row over {ISOLATION_TARGET:.2f}.\n")
        md += iso_lines
    elif data:
        old = isolation_table(data, summary)
        if old:
            md.append("\n## What the worker processes cost\n")
            md.append("The isolation phase did not run: a rough figure from the peers phase instead, one "
                      "in-process run beside each Pixmuter run on the same files (round 1 always runs "
                      "Pixmuter first in a row; the machine's spread between runs is 10-20 %).\n")
            md += old
    if data:
        md.append("\n## Per conversion\n")
        md += lines
        limit_lines, _ = limit_table(load("limit.json"), summary, data)
        md.append("\n## Overhead above the codec libraries (one thread)\n")
        md += limit_lines
    counted = load("overhead.json")
    if counted:
        sys.path.insert(0, BENCH)
        import overhead
        md.append("\n## The overhead per file, in counts (bench/overhead.py)\n")
        md.append("Counter figures: page faults (perf) and system calls (strace) of every process per file, "
                  "and CPU time (user + system, the least of the runs), `pixmuter-cli --jobs 1` against "
                  "`codec-limit --once` (the least one-process converter over the same libraries) on the same files.\n")
        md += overhead.table(counted)
    md.append("\n## Memory per worker\n")
    md += memory_table(load("memory.json"))
    md.append("\n## The window\n")
    md += window_lines(load("model.json"), load("window.json"))
    png = os.path.join(RESULTS, "plot.png")
    if plot(plotrows, data, png):
        md.append(f"\nPlot: {png}")
        if args.publish:
            shutil.copy(png, os.path.join(os.path.dirname(BENCH), "docs", "benchmark-plot.png"))
    with open(os.path.join(RESULTS, "report.md"), "w") as f:
        f.write("\n".join(md) + "\n")
    print("\n".join(md))


if __name__ == "__main__":
    main()
