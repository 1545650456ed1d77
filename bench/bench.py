#!/usr/bin/python3
"""Times pixmuter-cli against ImageMagick, GraphicsMagick, libvips and jxrlib's tools.

Run through bench/run.sh, which fetches the corpus, installs the peers and builds
everything first. Standard library only (Debian's /usr/bin/python3).

Every measured run converts all files of one conversion:
  * peers file by file, one process per file, through `xargs -P1` and `xargs -P2`;
  * Pixmuter with every file in one invocation (a drop), `--jobs 1` and `--jobs 2`.
Each process is limited to one thread (OpenMP, ImageMagick, libvips), so that
"sequential" and "2 workers" mean the same for every tool.
Rounds interleave the tools in a new order each time; wall times are medians.

`--phase isolation` runs only pixmuter-cli and the same sources built without worker processes,
back to back on every Pixmuter row, the order alternating from round to round (5 rounds unless
--rounds says otherwise): what the workers cost, read as a median of per-round ratios.
"""
import argparse
import datetime
import glob
import json
import math
import os
import platform
import random
import re
import shlex
import shutil
import statistics
import subprocess
import sys
import time

BENCH = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(BENCH)
WORK = os.path.join(BENCH, "work")
CORPUS = os.path.join(WORK, "corpus")
RESULTS = os.path.join(WORK, "results")
IM = "convert-im6.q16"
MOGRIFY = "mogrify-im6.q16"
PX_DIR = os.path.join(WORK, "px")  # Pixmuter's private copies of the inputs


def set_px_dir(folder):
    global PX_DIR
    PX_DIR = folder

ONE_THREAD = {"MAGICK_THREAD_LIMIT": "1", "OMP_NUM_THREADS": "1", "VIPS_CONCURRENCY": "1"}

# JPEG XR: the quality whose quantisers Pixmuter's encoder uses (imaging/codecs/wmp.cpp).
JXR_QUALITY = os.environ.get("BENCH_JXR_QUALITY", "0.9")

# ---------------------------------------------------------------------------------------------
# Conversions and the peers' commands. {in} {out} {tmp} are shell-quoted paths.
JPEG_ALIKE = {
    "im": f"{IM} {{in}} -background white -alpha remove -alpha off -quality 90 -sampling-factor 2x2"
          " -define jpeg:optimize-coding=true {out}",
    "gm": "gm convert {in} -background white -flatten -quality 90 -sampling-factor 2x2"
          " -define jpeg:optimize-coding=true {out}",
    "vips": "vips copy {in} {out}'[Q=90,subsample-mode=on,optimize-coding=true,background=255]'",
}


def jxr_front(cmd):
    """Peers cannot read JPEG XR: jxrlib's own decoder turns it into a TIFF first."""
    return ('case {in} in *.jxr) JxrDecApp -i {in} -o {tmp}.tif >/dev/null && src={tmp}.tif ;; '
            '*) src={in} ;; esac; ' + cmd.replace("{in}", '"$src"') + '; rc=$?; rm -f {tmp}.tif; exit $rc')


CONVERSIONS = [
    dict(key="jpg2png", title="JPG -> PNG", inputs="jpg", fmt="Png", ext="png", lossless="png",
         peers={"im": f"{IM} {{in}} {{out}}", "gm": "gm convert {in} {out}", "vips": "vips copy {in} {out}"}),
    dict(key="png2jpg", title="PNG -> JPG", inputs="png", fmt="Jpg", ext="jpg",
         peers=dict(JPEG_ALIKE), batch={"mogrify": f"{MOGRIFY} -path {{outdir}} -format jpg -quality 90"
                                                   " -sampling-factor 2x2 -define jpeg:optimize-coding=true {files}"}),
    dict(key="jpg2tiff", title="JPG -> TIFF", inputs="jpg", fmt="Tiff", ext="tif", lossless="tiff",
         # Both Magicks would carry the source's JPEG compression into the TIFF: lossless needs saying.
         peers={"im": f"{IM} {{in}} -compress None {{out}}", "gm": "gm convert {in} -compress None {out}",
                "vips": "vips copy {in} {out}"}),
    # djpeg writes BMP itself: the codec library and nothing else, a process per file.
    dict(key="jpg2bmp", title="JPG -> BMP", inputs="jpg", fmt="Bmp", ext="bmp",
         peers={"im": f"{IM} {{in}} {{out}}", "gm": "gm convert {in} {out}", "djpeg": "djpeg -bmp -outfile {out} {in}"}),
    dict(key="jpg2gif", title="JPG -> GIF", inputs="jpg", fmt="Gif", ext="gif",
         peers={"im": f"{IM} {{in}} {{out}}", "gm": "gm convert {in} {out}", "vips": "vips copy {in} {out}"}),
    dict(key="jpg2wmp", title="JPG -> Wmp (JPEG XR)", inputs="jpg", fmt="Wmp", ext="jxr",
         # -f -p: spatial order, sequential, as the JPEG XR module writes.
         peers={"djpeg+jxrenc": "djpeg -bmp -outfile {tmp}.bmp {in} && JxrEncApp -i {tmp}.bmp -o {out} -q "
                                + JXR_QUALITY + " -f -p >/dev/null; rc=$?; rm -f {tmp}.bmp; exit $rc"}),
    # The new targets, peers at the settings Pixmuter's encoders use (measured in docs/benchmarks.md
    # to match the fidelity of JPEG quality 90), each with one thread.
    dict(key="jpg2webp", title="JPG -> Webp", inputs="jpg", fmt="Webp", ext="webp",
         peers={"djpeg+cwebp": "djpeg -outfile {tmp}.ppm {in} && cwebp -quiet -q 95 -m 4 {tmp}.ppm -o {out};"
                               " rc=$?; rm -f {tmp}.ppm; exit $rc",
                "vips": "vips copy {in} {out}'[Q=95,effort=4]'"}),
    dict(key="png2webp", title="PNG -> Webp", inputs="png", fmt="Webp", ext="webp",
         peers={"cwebp": "cwebp -quiet -lossless -z 6 -exact {in} -o {out}",
                "vips": "vips copy {in} {out}'[lossless,effort=4]'"}),
    dict(key="jpg2avif", title="JPG -> Avif", inputs="jpg", fmt="Avif", ext="avif",
         peers={"heif-enc": "heif-enc -A -q 93 -p speed=9 -p chroma=420 -p threads=1 {in} -o {out} >/dev/null",
                "vips": "vips copy {in} {out}'[Q=93,compression=av1,effort=0,subsample-mode=on]'"}),
    dict(key="jpg2jxl", title="JPG -> Jxl (lossless recompression)", inputs="jpg", fmt="Jxl", ext="jxl",
         peers={"cjxl": "cjxl --num_threads=0 {in} {out} >/dev/null 2>&1"}),
    dict(key="alpha2ico", title="PNG (alpha) -> ICO", inputs="alpha", fmt="Ico", ext="ico",
         peers={"im": f"{IM} {{in}} -resize 256x256 -background none -gravity center -extent 256x256"
                      " -define icon:auto-resize=256,48,32,16 {out}"}),
    dict(key="png2png", title="PNG -> PNG (byte copy)", inputs="png", fmt="Png", ext="png",
         peers={"im": f"{IM} {{in}} {{out}}", "gm": "gm convert {in} {out}", "vips": "vips copy {in} {out}",
                "cp (reference)": "cp {in} {out}"}),
    dict(key="mixed", title="mixed drop -> JPG", inputs="mixed", fmt="Jpg", ext="jpg",
         peers={k: jxr_front(v) for k, v in JPEG_ALIKE.items()}),
]


def _peers_of(key):
    return dict(next(c for c in CONVERSIONS if c["key"] == key)["peers"])


# The varied set (bench/work/corpus/varied, see fetch-corpus.sh): a 20 MP photo, portraits,
# greyscale, CMYK, 16-bit PNGs and pictures of 64-640 px. A row takes every member whose format
# differs from its target (to the same format Pixmuter copies the bytes), with the peers of the
# matching row on the first set. Tools differ most on these files, so each output of the first
# run is also compared with its source (check_outputs) and a tool that rejects a file is named.
VARIED_CALIBRATION = ["OneStandsOut", "Honeywave-portrait"]
CONVERSIONS += [
    dict(key="var2png", title="varied (JPEG members) -> PNG", inputs="varied:jpg", fmt="Png", ext="png",
         lossless="png", peers=_peers_of("jpg2png"), varied=True),
    dict(key="var2jpg", title="varied (PNG members) -> JPG", inputs="varied:png", fmt="Jpg", ext="jpg",
         peers=_peers_of("png2jpg"), varied=True),
    dict(key="var2tiff", title="varied -> TIFF", inputs="varied", fmt="Tiff", ext="tif", lossless="tiff",
         peers=_peers_of("jpg2tiff"), varied=True),
    dict(key="var2gif", title="varied -> GIF", inputs="varied", fmt="Gif", ext="gif",
         peers=_peers_of("jpg2gif"), varied=True),
]
# The third set (bench/work/corpus/photos, see fetch-corpus.sh): 9 photographs of 2.6-6 MP from
# a package no setting was ever chosen on, each as JPEG and as PNG; the rows the per-file costs
# decide, with the peers of the matching rows on the first set.
CONVERSIONS += [
    dict(key="pho2bmp", title="photos (lxqt) JPG -> BMP", inputs="photos:jpg", fmt="Bmp", ext="bmp",
         peers=_peers_of("jpg2bmp"), photos=True),
    dict(key="pho2jpg", title="photos (lxqt) PNG -> JPG", inputs="photos:png", fmt="Jpg", ext="jpg",
         peers=_peers_of("png2jpg"), batch=dict(next(c for c in CONVERSIONS if c["key"] == "png2jpg")["batch"]), photos=True),
    dict(key="pho2gif", title="photos (lxqt) JPG -> GIF", inputs="photos:jpg", fmt="Gif", ext="gif",
         peers=_peers_of("jpg2gif"), photos=True),
]
REFERENCE_TOOLS = {"cp (reference)"}
# An experiment beside the product: the same pixmuter-cli with glibc keeping freed frames in
# its heap, so that a new frame does not cost fresh pages (page faults are dear in a VM).
MALLOC_EXPERIMENT = ("pixmuter (malloc tuned)", "GLIBC_TUNABLES mmap/trim threshold 1 GiB",
                     {"GLIBC_TUNABLES": "glibc.malloc.mmap_threshold=1073741824:glibc.malloc.trim_threshold=1073741824"})
# What the worker processes cost: the same sources built with -DPIXMUTER_WORKERS=OFF, so every
# conversion runs in the CLI's own threads (bench/run.sh builds it; the report divides).
INPROCESS_TOOL = ("pixmuter (in-process)", "built without workers")

# Lossless settings from fastest to smallest; calibration picks the first whose output is no
# larger than Pixmuter's on the calibration files, or the last.
LADDERS = {
    ("png", "im"): [(f"q{l}5 (zlib {l}, adaptive)", f"{IM} {{in}} -quality {l}5 {{out}}") for l in range(1, 10)],
    ("png", "gm"): [(f"q{l}5 (zlib {l}, adaptive)", f"gm convert {{in}} -quality {l}5 {{out}}") for l in range(1, 10)],
    ("png", "vips"): [(f"compression={l},filter=all", f"vips copy {{in}} {{out}}'[compression={l},filter=all]'")
                      for l in range(1, 10)],
    ("tiff", "im"): [("lzw+predictor", f"{IM} {{in}} -compress LZW -define tiff:predictor=2 {{out}}")] +
                    [(f"zip {l}+predictor", f"{IM} {{in}} -compress Zip -quality {l}0 -define tiff:predictor=2 {{out}}")
                     for l in range(1, 10)],
    ("tiff", "gm"): [("lzw+predictor", "gm convert {in} -compress LZW -define tiff:predictor=2 {out}")] +
                    [(f"zip {l}+predictor", f"gm convert {{in}} -compress Zip -quality {l}0 -define tiff:predictor=2 {{out}}")
                     for l in range(1, 10)],
    ("tiff", "vips"): [("lzw+predictor", "vips copy {in} {out}'[compression=lzw]'"),
                       ("deflate+predictor", "vips copy {in} {out}'[compression=deflate]'")],
}
CALIBRATION_FILES = ["Storm", "Aqua"]


def sh(cmd, **kw):
    return subprocess.run(cmd, shell=True, check=True, **kw)


def corpus_files(kind):
    if kind == "mixed":
        # Each photo once, in one of the derived formats in turn, and the transparent PNGs.
        photos = sorted(glob.glob(os.path.join(CORPUS, "jpg", "*.jpg")))
        kinds = [("png", "png"), ("bmp", "bmp"), ("tiff", "tif"), ("wmp", "jxr")]
        out = []
        for i, p in enumerate(photos):
            d, e = kinds[i % len(kinds)]
            out.append(os.path.join(CORPUS, d, os.path.splitext(os.path.basename(p))[0] + "." + e))
        return out + sorted(glob.glob(os.path.join(CORPUS, "alpha", "*.png")))
    if kind.startswith("varied"):
        exts = {"varied": ("jpg", "png"), "varied:jpg": ("jpg",), "varied:png": ("png",)}[kind]
        return sorted(f for e in exts for f in glob.glob(os.path.join(CORPUS, "varied", "*." + e)))
    pattern = {"jpg": "jpg/*.jpg", "png": "png/*.png", "alpha": "alpha/*.png",
               "photos:jpg": "photos/jpg/*.jpg", "photos:png": "photos/png/*.png"}[kind]
    return sorted(glob.glob(os.path.join(CORPUS, pattern)))


def base(path):
    return os.path.splitext(os.path.basename(path))[0]


def dir_bytes(folder, suffix_filter=None):
    total, n = 0, 0
    for name in os.listdir(folder):
        if suffix_filter and not suffix_filter(name):
            continue
        p = os.path.join(folder, name)
        if os.path.isfile(p):
            total += os.path.getsize(p)
            n += 1
    return total, n


TIME_FORMAT = "%e %M %U %S"


def read_time_file(path):
    """/usr/bin/time -f TIME_FORMAT output: wall seconds, peak RSS in KiB, CPU seconds."""
    try:
        with open(path) as f:
            last = [l for l in f.read().split("\n") if re.match(r"^[0-9.]+ [0-9]+( [0-9.]+ [0-9.]+)?$", l)]
        v = last[-1].split()
        return float(v[0]), int(v[1]), (float(v[2]) + float(v[3]) if len(v) == 4 else None)
    except (OSError, IndexError, ValueError):
        return None, None, None


class Runner:
    def __init__(self, cli, files_by_conv, log):
        self.cli = cli
        self.files = files_by_conv
        self.log = log

    # -- peers -------------------------------------------------------------------------------
    def peer_script(self, conv, tool, template):
        folder = os.path.join(WORK, "scripts")
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, f"{conv['key']}__{re.sub(r'[^A-Za-z0-9_.-]', '_', tool)}.sh")
        body = template.replace("{in}", '"$in"').replace("{out}", '"$out"').replace("{tmp}", '"$tmp"')
        with open(path, "w") as f:
            f.write("#!/bin/sh\n# $1: source; the result goes to $OUTDIR, /usr/bin/time's report to $RSSDIR.\n")
            f.write('in="$1"; b="${in##*/}"; b="${b%.*}"\n')
            f.write(f'out="$OUTDIR/$b.{conv["ext"]}"; tmp="$OUTDIR/.$b.tmp"\n')
            # The inner shell reads $in, $out and $tmp from the environment.
            f.write("export in out tmp\n")
            f.write(f"exec /usr/bin/time -f '{TIME_FORMAT}' -o \"$RSSDIR/$b.t\" sh -c {shlex.quote(body)}\n")
        return path

    def run_peer(self, conv, tool, template, workers, files=None, check=False):
        files = files or self.files[conv["key"]]
        outdir = os.path.join(WORK, "out", re.sub(r"[^A-Za-z0-9_.-]", "_", tool))
        rssdir = os.path.join(WORK, "rss")
        for d in (outdir, rssdir):
            shutil.rmtree(d, ignore_errors=True)
            os.makedirs(d)
        script = self.peer_script(conv, tool, template)
        env = dict(os.environ, **ONE_THREAD, OUTDIR=outdir, RSSDIR=rssdir)
        listing = "\0".join(files).encode() + b"\0"
        t0 = time.perf_counter()
        p = subprocess.run(["xargs", "-0", "-n1", f"-P{workers}", "sh", script], input=listing, env=env,
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        wall = time.perf_counter() - t0
        nbytes, nout = dir_bytes(outdir, lambda n: not n.startswith("."))
        reports = [read_time_file(os.path.join(rssdir, f)) for f in os.listdir(rssdir)]
        peak = max([x[1] for x in reports if x[1]] or [0])
        cpu = sum(x[2] for x in reports if x[2] is not None)
        ok = p.returncode == 0 and nout == len(files)
        err = "" if ok else (p.stderr.decode(errors="replace").strip().splitlines() or ["?"])[-1][:160]
        outputs = {f: os.path.join(outdir, base(f) + "." + conv["ext"]) for f in files}
        missing = [base(f) for f, o in outputs.items() if not os.path.isfile(o)]
        if missing:
            err = f"no output for {', '.join(missing)}: {err}"[:300]
        checks = check_outputs(outputs) if check else None
        shutil.rmtree(outdir, ignore_errors=True)
        return dict(wall=wall, bytes=nbytes, peak_kib=peak, cpu=cpu, ok=ok, outputs=nout, error=err,
                    failed_files=missing, check=checks)

    def run_batch(self, conv, tool, template, workers):
        """A tool that takes many files in one process (mogrify): the files split among workers."""
        files = self.files[conv["key"]]
        outdir = os.path.join(WORK, "out", tool)
        shutil.rmtree(outdir, ignore_errors=True)
        os.makedirs(outdir)
        per = -(-len(files) // workers)
        chunks = [files[i:i + per] for i in range(0, len(files), per)]
        rssfiles = [os.path.join(WORK, "out", f".{tool}.{i}.t") for i in range(len(chunks))]
        env = dict(os.environ, **ONE_THREAD)
        t0 = time.perf_counter()
        procs = []
        for chunk, rf in zip(chunks, rssfiles):
            cmd = template.replace("{outdir}", shlex.quote(outdir)).replace(
                "{files}", " ".join(shlex.quote(f) for f in chunk))
            procs.append(subprocess.Popen(["/usr/bin/time", "-f", TIME_FORMAT, "-o", rf, "sh", "-c", cmd], env=env,
                                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE))
        rcs = [p.wait() for p in procs]
        wall = time.perf_counter() - t0
        nbytes, nout = dir_bytes(outdir)
        reports = [read_time_file(rf) for rf in rssfiles]
        peak = max([x[1] or 0 for x in reports])
        cpu = sum(x[2] for x in reports if x[2] is not None)
        ok = all(rc == 0 for rc in rcs) and nout == len(files)
        err = "" if ok else procs[0].stderr.read().decode(errors="replace")[-160:]
        shutil.rmtree(outdir, ignore_errors=True)
        return dict(wall=wall, bytes=nbytes, peak_kib=peak, cpu=cpu, ok=ok, outputs=nout, error=err)

    # -- Pixmuter ----------------------------------------------------------------------------
    def private_copy(self, conv_key, files):
        """Pixmuter writes beside its sources: it gets hard links of its own."""
        folder = os.path.join(PX_DIR, conv_key)
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        out = []
        for f in files:
            dst = os.path.join(folder, os.path.basename(f))
            os.link(f, dst)
            out.append(dst)
        return folder, out

    def run_pixmuter(self, conv, workers, files=None, keep_outputs=False, env=None, check=False, cli=None):
        files = files or self.files[conv["key"]]
        folder, links = self.private_copy(conv["key"], files)
        rss = os.path.join(PX_DIR, f".{conv['key']}.t")
        t0 = time.perf_counter()
        p = subprocess.run(["/usr/bin/time", "-f", TIME_FORMAT, "-o", rss, cli or self.cli, "--to", conv["fmt"], "--jobs",
                            str(workers)] + links, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           env=dict(os.environ, **(env or {})))
        wall = time.perf_counter() - t0
        is_out = lambda n: "_Q." in n and not n.startswith(".")
        nbytes, nout = dir_bytes(folder, is_out)
        _, peak, cpu = read_time_file(rss)
        ok = p.returncode == 0 and nout == len(files)
        err = ""
        fails = [l.split("\t") for l in p.stdout.decode(errors="replace").splitlines() if "\tfail\t" in l]
        if not ok:
            err = (f"{len(fails)} failed: " + "; ".join(f"{base(x[2])}: {x[-1]}" for x in fails[:4])
                   if fails else p.stderr.decode(errors="replace")[-160:])
        checks = None
        if check:
            # Pixmuter names the result itself (".tiff", not the peers' ".tif").
            made = {n.split("_Q.")[0]: os.path.join(folder, n) for n in os.listdir(folder) if is_out(n)}
            checks = check_outputs({f: made.get(base(f), os.path.join(folder, base(f) + "_Q.?")) for f in files})
        if not keep_outputs:
            shutil.rmtree(folder, ignore_errors=True)
        return dict(wall=wall, bytes=nbytes, peak_kib=peak or 0, cpu=cpu, ok=ok, outputs=nout, error=err,
                    failed_files=[base(x[2]) for x in fails if len(x) > 2], check=checks)


# ---------------------------------------------------------------------------------------------
CHECK_SIDE = 32          # both pictures are compared as 32 x 32 thumbnails, flattened on white
CHECK_MAX_MEAN_DIFF = 12  # of 255: far above JPEG q90 or a GIF palette, far below wrong colours


def thumbnail(path):
    """8-bit sRGB samples of a small thumbnail, as ImageMagick reads the file (CMYK through its
    own naive conversion, 16 bits cut to 8); None if it cannot be read."""
    p = subprocess.run([IM, "-define", f"jpeg:size={4 * CHECK_SIDE}x{4 * CHECK_SIDE}", path + "[0]", "-colorspace",
                        "sRGB", "-background", "white", "-alpha", "remove", "-alpha", "off", "-resize",
                        f"{CHECK_SIDE}x{CHECK_SIDE}!", "-depth", "8", "rgb:-"], capture_output=True)
    return p.stdout if p.returncode == 0 and len(p.stdout) == CHECK_SIDE * CHECK_SIDE * 3 else None


def check_outputs(outputs, cache={}):
    """{source: output path} -> {source name: problem} for every output that does not show its
    source: missing, another size, or colours far off (a CMYK file read as RGB, say)."""
    problems = {}
    for src, out in outputs.items():
        name = base(src)
        if not os.path.isfile(out):
            problems[name] = "no output"
            continue
        w, h, _ = frame_info(src)
        try:
            ow, oh, _ = frame_info(out, cache={})
        except (IndexError, ValueError):
            problems[name] = "output unreadable"
            continue
        if (ow, oh) != (w, h):
            problems[name] = f"{ow}x{oh}, source {w}x{h}"
            continue
        if src not in cache:
            cache[src] = thumbnail(src)
        a, b = cache[src], thumbnail(out)
        if a is None or b is None:
            problems[name] = "thumbnail failed"
            continue
        diff = sum(abs(x - y) for x, y in zip(a, b)) / len(a)
        if diff > CHECK_MAX_MEAN_DIFF:
            problems[name] = f"differs from ImageMagick's reading of the source: mean |difference| {diff:.0f}/255"
    return problems


def calibrate(runner, conv, log):
    """For each lossless peer: the fastest setting whose files are no larger than Pixmuter's."""
    names = VARIED_CALIBRATION if conv.get("varied") else CALIBRATION_FILES
    files = [f for f in runner.files[conv["key"]] if base(f) in names]
    if not files:
        log(f"  calibration {conv['key']}: none of {names} among its files; peers keep their defaults")
        return {}
    px = runner.run_pixmuter(conv, 2, files=files)
    if not px["ok"]:
        log(f"  calibration: Pixmuter failed ({px['error']}); peers keep their smallest setting")
    chosen = {}
    for tool in conv["peers"]:
        ladder = LADDERS.get((conv["lossless"], tool))
        if not ladder:
            continue
        # Sizes fall (nearly) monotonically along the ladder: a binary search finds the first
        # rung at or below Pixmuter's size in a few tries.
        sizes = {}

        def size(i):
            if i not in sizes:
                r = runner.run_peer(conv, f"{tool} [cal]", ladder[i][1], 2, files=files)
                sizes[i] = r["bytes"] if r["ok"] else float("inf")
            return sizes[i]

        pick = len(ladder) - 1
        if px["ok"] and size(pick) <= px["bytes"]:
            lo, hi = 0, pick
            while lo < hi:
                mid = (lo + hi) // 2
                if size(mid) <= px["bytes"]:
                    hi = mid
                else:
                    lo = mid + 1
            pick = lo
        else:
            size(pick)
        name, cmd = ladder[pick]
        chosen[tool] = (name, cmd)
        log(f"  calibration {conv['key']}/{tool}: {name} ({sizes[pick]} B vs Pixmuter {px['bytes']} B "
            f"on {len(files)} files; tried {len(sizes)})")
    return chosen


def frame_info(path, cache={}):
    """Width, height and channel count of a source (ImageMagick's identify)."""
    if path not in cache:
        out = subprocess.run(["identify-im6.q16", "-format", "%w %h %[channels]\\n", path + "[0]"],
                             capture_output=True, text=True).stdout.split()
        cache[path] = (int(out[0]), int(out[1]), 4 if out[2].endswith("a") else 3)
    return cache[path]


def memory_pass(runner, convs, files, log):
    """Peak memory of one worker: pixmuter-cli --jobs 1 on each file alone, against the budget
    source bytes + 2 x decoded frame + encoded output, above the process's own baseline."""
    tiny_dir = os.path.join(WORK, "tiny")
    shutil.rmtree(tiny_dir, ignore_errors=True)
    os.makedirs(tiny_dir)
    tiny = os.path.join(tiny_dir, "tiny.png")
    sh(f"{IM} -size 8x8 xc:gray {shlex.quote(tiny)}")
    baseline = []
    for c in convs:
        r = runner.run_pixmuter(dict(c, key="tiny"), 1, files=[tiny])
        baseline.append(r["peak_kib"])
    base_kib = min(baseline)
    log(f"memory: baseline peak of pixmuter-cli on an 8x8 file: {base_kib / 1024:.1f} MiB")
    out = dict(baseline_kib=base_kib, files=[])
    for c in convs:
        # The three largest and the three smallest frames: the budget scales with the frame,
        # fixed costs weigh most on small ones.
        by_size = sorted(files[c["key"]], key=lambda f: frame_info(f)[0] * frame_info(f)[1])
        chosen = by_size if len(by_size) <= 6 else by_size[:3] + by_size[-3:]
        for f in chosen:
            w, h, ch = frame_info(f)
            r = runner.run_pixmuter(c, 1, files=[f])
            if not r["ok"]:
                log(f"  {c['key']:9} {base(f):38} FAILED {r['error']}")
                continue
            budget = os.path.getsize(f) + 2 * w * h * ch + r["bytes"]
            used = max(0, r["peak_kib"] - base_kib) * 1024
            out["files"].append(dict(conv=c["key"], file=os.path.relpath(f, CORPUS), width=w, height=h, channels=ch,
                                     source_bytes=os.path.getsize(f), output_bytes=r["bytes"],
                                     peak_kib=r["peak_kib"], used_bytes=used, budget_bytes=budget))
            log(f"  {c['key']:9} {base(f):38} peak {r['peak_kib'] / 1024:7.1f} MiB, above baseline "
                f"{used / 2**20:7.1f} MiB, budget {budget / 2**20:7.1f} MiB ({used / budget:.2f})")
    with open(os.path.join(RESULTS, "memory.json"), "w") as fh:
        json.dump(out, fh, indent=1)


# What the worker processes cost, measured finely enough for a 5 % rule on a machine whose
# run-to-run spread is 10-20 %: only the two builds, each pair of runs back to back on the same
# files, the first of the pair alternating from round to round (A B, B A, ...), a sync and a pause
# before every run. Each round gives one ratio per row and worker count; report.py takes medians.
RUN_OVERHEAD_S = 0.3  # per run beside the pause: the private copies, sync, counting the outputs
# A short run moves by 5-40 % from one run to the next (a process woken on an idle core, the
# page cache: tens of milliseconds), as much as the cost being measured, and a median of five
# such ratios still moves by a few per cent: a row of short runs gets rounds until each build
# has run about SHORT_ROW_S in all, at most SHORT_ROW_ROUNDS (measured: varied -> TIFF, 1.2 s
# a run, 1.00 and 1.055 in two 5-round phases; 0.98 by 16 alternating runs by hand).
SHORT_ROW_S = 10.0
SHORT_ROW_ROUNDS = 30


def isolation_costs(path, convs, files, pause):
    """Seconds one isolation round takes per (row, workers), both builds, from the Pixmuter runs
    in an earlier result file (the peers phase's runs.json, or an isolation file) made on the
    same files; rows it does not have are left out."""
    try:
        with open(path) as f:
            runs = json.load(f)["runs"]
    except (OSError, ValueError, KeyError, TypeError):
        return {}
    walls = {}
    for r in runs:
        if r.get("ok") and r.get("tool") in ("pixmuter", INPROCESS_TOOL[0]) and r.get("files") == len(
                files.get(r.get("conv"), ())):
            walls.setdefault((r["conv"], r["tool"], r["workers"]), []).append(r["wall"])
    costs = {}
    for c in convs:
        px = [walls.get((c["key"], "pixmuter", w)) for w in (1, 2)]
        if not all(px):
            continue
        for w, a in zip((1, 2), px):
            b = walls.get((c["key"], INPROCESS_TOOL[0], w)) or a
            costs[(c["key"], w)] = median(a) + median(b) + 2 * (pause + RUN_OVERHEAD_S)
    return costs


def only_workers(plan, workers):
    """The plan with no rounds for worker counts not in `workers`."""
    return {k: (n if k[1] in workers else 0) for k, n in plan.items()}


def short_row_rounds(cost, pause, rounds):
    """The rounds a row needs so that each build runs about SHORT_ROW_S in all, from the cost of
    one round (both builds, with their pauses); never fewer than `rounds`."""
    run = max(0.01, (cost - 2 * (pause + RUN_OVERHEAD_S)) / 2)
    return max(rounds, min(SHORT_ROW_ROUNDS, math.ceil(SHORT_ROW_S / run)))


def plan_rounds(costs, rounds, budget_s, pause=None):
    """Rounds per (row, workers): `rounds` each (more for a row of short runs, see
    short_row_rounds, unless pause is None), and while the whole passes budget_s (0: no
    budget), one round fewer where the rounds then cost the most. The 5 % rule is read at 2
    workers, so 1-worker rounds go first (down to 2, one pair in each order), then 2-worker
    rounds down to 3 (a median that one bad round cannot move), and only then to 2."""
    plan = {k: rounds if pause is None else short_row_rounds(costs[k], pause, rounds) for k in costs}
    if budget_s <= 0:
        return plan
    for floor, workers in ((2, 1), (3, 2), (2, 2)):
        while sum(plan[k] * costs[k] for k in costs) > budget_s:
            over = [k for k in costs if k[1] == workers and plan[k] > floor]
            if not over:
                break
            plan[max(over, key=lambda k: (plan[k] * costs[k], k))] -= 1
    return plan


def isolation_pass(args, runner, convs, files, rounds, log):
    if not os.access(args.inprocess_cli, os.X_OK):
        sys.exit(f"isolation: no in-process build at {args.inprocess_cli} (bench/run.sh builds it)")
    builds = [("pixmuter", "default", args.cli), (INPROCESS_TOOL[0], INPROCESS_TOOL[1], args.inprocess_cli)]
    budget_s = args.budget_min * 60
    short_rows = None if args.quick else args.pause  # --quick checks the harness: one round each
    keys = [(c["key"], w) for c in convs for w in (1, 2)]

    def describe(costs, plan, source):
        total = sum(costs[k] * rounds for k in keys) / 60
        planned = sum(costs[k] * plan[k] for k in keys) / 60
        log(f"isolation: {len(convs)} rows x {' and '.join(map(str, sorted(args.iso_workers)))} workers x 2 builds; estimated {total:.1f} min at {rounds} rounds "
            f"({source}; a pause of {args.pause:g} s before each run)")
        rows = {}
        for (k, w), x in costs.items():
            rows[k] = rows.get(k, 0) + x
        log("  the slowest rows, a round: " + ", ".join(f"{k} {x:.0f} s" for k, x in sorted(rows.items(),
                                                                                          key=lambda kv: -kv[1])[:4]))
        cut = {}
        for k in sorted(keys, key=lambda k: -costs[k]):
            if plan[k] < rounds:
                cut.setdefault(plan[k], []).append(f"{k[0]} {k[1]}w")
        more = sorted(f"{k[0]} {k[1]}w: {plan[k]}" for k in keys if plan[k] > rounds)
        if more:
            log(f"  short runs, more rounds: {', '.join(more)}")
        if cut:
            log(f"  over the budget of {args.budget_min:g} min, estimated {planned:.1f} min with fewer rounds for the "
                "slowest: " + "; ".join(f"{n} rounds: {', '.join(v)}" for n, v in sorted(cut.items())))

    costs = {k: x for k, x in isolation_costs(args.estimate_from, convs, files, args.pause).items()
             if k[1] in args.iso_workers}
    keys = [k for k in keys if k[1] in args.iso_workers]
    deferred = sorted({k for k, w in keys if (k, w) not in costs})
    if deferred:
        # Nothing measured on these files yet: round 1 measures every row, the plan follows it.
        plan = {k: rounds for k in keys}
        log(f"isolation: no earlier times in {args.estimate_from} for {', '.join(deferred)}; "
            f"the estimate follows round 1")
    else:
        plan = only_workers(plan_rounds(costs, rounds, budget_s, short_rows), args.iso_workers)
        describe(costs, plan, f"from the Pixmuter runs in {os.path.relpath(args.estimate_from)}")

    if args.estimate_only:
        return
    runs, kept = [], {}
    if args.append and os.path.exists(args.out):
        with open(args.out) as f:
            previous = json.load(f)
        mine = {k for k, _ in keys}
        runs = [r for r in previous["runs"] if r["conv"] not in mine]
        kept = {k: v for k, v in previous["conversions"].items() if k not in mine}
    started = time.time()
    r = 0
    while r < max(plan.values(), default=0):
        r += 1
        todo = [c for c in convs if any(r <= plan.get((c["key"], w), 0) for w in (1, 2))]
        log(f"isolation round {r}/{max(plan.values(), default=0)}")
        random.Random(r).shuffle(todo)
        for c in todo:
            for w in (1, 2):
                if r > plan.get((c["key"], w), 0):
                    continue
                # A then B in one round, B then A in the next; in a round the row goes A B B A.
                pair = builds if (r + w) % 2 == 0 else builds[::-1]
                for place, (tool, setting, cli) in enumerate(pair):
                    sh("sync")
                    time.sleep(args.pause)
                    load1 = os.getloadavg()[0]
                    check = bool(c.get("varied")) and r == 1 and w == 1
                    res = runner.run_pixmuter(c, w, check=check, cli=cli)
                    res.update(conv=c["key"], tool=tool, setting=setting, workers=w, round=r, first=place == 0,
                               load1=load1, files=len(files[c["key"]]),
                               source_bytes=sum(os.path.getsize(f) for f in files[c["key"]]))
                    runs.append(res)
                    log(f"  {c['key']:9} {w}w {tool:22} {res['wall']:8.2f} s (cpu {res['cpu'] or 0:7.2f} s) "
                        f"{res['bytes'] / 1e6:9.2f} MB {res['peak_kib'] / 1024:7.1f} MiB"
                        + ("" if res["ok"] else f"  FAILED {res['outputs']}/{len(files[c['key']])} {res['error']}"))
                    for name, problem in sorted((res.get("check") or {}).items()):
                        log(f"      output check: {name}: {problem}")
        if r == 1 and deferred:
            measured = {}
            for x in runs:
                k = (x["conv"], x["workers"])
                if x["round"] == 1 and k in plan:
                    measured[k] = measured.get(k, 0) + x["wall"] + args.pause + RUN_OVERHEAD_S
            costs = {k: costs.get(k, measured.get(k, 0)) for k in keys}
            plan = only_workers(plan_rounds(costs, rounds, budget_s, short_rows), args.iso_workers)
            describe(costs, plan, "from round 1" if len(deferred) == len(convs) else "from round 1 and earlier runs")
        with open(args.out, "w") as f:
            conversions = dict(kept)
            # rounds: as planned per number of workers ("1", "2"), fewer than asked where cut for
            # time; asked and the budget stay with the row, for a later --append with other figures
            conversions.update({c["key"]: dict(title=c["title"], fmt=c["fmt"], asked=rounds,
                                               budget_min=args.budget_min,
                                               rounds={str(w): plan.get((c["key"], w), 0) for w in (1, 2)},
                                               files=[os.path.relpath(x, CORPUS) for x in files[c["key"]]])
                                for c in convs})
            order = [c["key"] for c in CONVERSIONS]
            conversions = dict(sorted(conversions.items(), key=lambda kv: order.index(kv[0])))
            json.dump(dict(phase="isolation", runs=runs, quick=args.quick, rounds=rounds, pause=args.pause,
                           budget_min=args.budget_min, short_row_s=SHORT_ROW_S, short_row_rounds=SHORT_ROW_ROUNDS,
                           cli=args.cli, inprocess_cli=args.inprocess_cli,
                           conversions=conversions), f, indent=1)
    log(f"isolation measured in {(time.time() - started) / 60:.1f} min; raw runs in {args.out}")


def median(xs):
    return statistics.median(xs) if xs else None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cli", default=os.path.join(REPO, "build-bench", "pixmuter-cli"))
    ap.add_argument("--rounds", type=int, default=None, help="3 for the peers phase, 5 for the isolation phase")
    ap.add_argument("--settle", type=float, default=2.0,
                    help="after round 1, a peer run this many times slower than Pixmuter's is not repeated")
    ap.add_argument("--only", default="", help="comma-separated conversion keys")
    ap.add_argument("--quick", action="store_true", help="3 files per conversion, 1 round: checks the harness")
    ap.add_argument("--no-matched", action="store_true", help="skip the size-matched lossless settings")
    ap.add_argument("--no-experiment", action="store_true", help="skip pixmuter-cli with tuned malloc")
    ap.add_argument("--inprocess-cli", default=os.path.join(REPO, "build-bench-inprocess", "pixmuter-cli"),
                    help="pixmuter-cli built with -DPIXMUTER_WORKERS=OFF, run beside pixmuter when it exists")
    ap.add_argument("--append", action="store_true",
                    help="keep the runs already in --out for conversions not measured now (re-measure one row)")
    ap.add_argument("--out", default=None, help="runs.json, for the isolation phase isolation.json (in the results)")
    ap.add_argument("--phase", choices=["lists", "peers", "isolation", "memory"], default="peers",
                    help="lists: write the codec-limit file lists; peers: the timed runs; isolation: pixmuter "
                         "against the in-process build, alternating; memory: peak per worker")
    ap.add_argument("--pause", type=float, default=0.5, help="isolation: seconds of rest (after a sync) before each run")
    ap.add_argument("--iso-workers", default="1,2", type=lambda t: {int(x) for x in t.split(",")},
                    help="isolation: the numbers of workers measured (the 5 %% rule is read at 2)")
    ap.add_argument("--budget-min", type=float, default=0,
                    help="isolation: when the estimate passes this many minutes, fewer rounds for the slowest rows")
    ap.add_argument("--estimate-only", action="store_true", help="isolation: print the estimate and the plan, run nothing")
    ap.add_argument("--estimate-from", default=os.path.join(RESULTS, "runs.json"),
                    help="isolation: earlier results whose Pixmuter times give the estimate (else round 1 does)")
    ap.add_argument("--small", action="store_true", help="lists: only the 2.3-4.9 MP photos (and the alpha PNGs)")
    ap.add_argument("--px-dir", default=PX_DIR, help="where Pixmuter's private copies go (one per concurrent bench.py)")
    args = ap.parse_args()
    set_px_dir(args.px_dir)
    if args.rounds is None:
        args.rounds = 5 if args.phase == "isolation" else 3
    if args.out is None:
        args.out = os.path.join(RESULTS, "isolation.json" if args.phase == "isolation" else "runs.json")

    os.makedirs(RESULTS, exist_ok=True)
    logf = open(os.path.join(RESULTS, "bench.log"), "a")

    def log(msg):
        line = f"[{datetime.datetime.now():%H:%M:%S}] {msg}"
        print(line, flush=True)
        logf.write(line + "\n")
        logf.flush()

    unknown = set(filter(None, args.only.split(","))) - {c["key"] for c in CONVERSIONS}
    if unknown:
        sys.exit(f"--only: no conversion {', '.join(sorted(unknown))}")
    convs = [c for c in CONVERSIONS if not args.only or c["key"] in args.only.split(",")]
    files = {}
    for c in convs:
        fs = corpus_files(c["inputs"])
        if args.quick:
            fs = [f for f in fs if base(f) in ("Storm", "Aqua", "Gulp", "Waves", "Blinds", "Garden", "Kite-thumb-cmyk",
                                               "Grey-16bit", "ColdRipple-thumb", "spacefun-earth")][:3] or fs[:3]
        files[c["key"]] = fs
    rounds = 1 if args.quick else args.rounds
    runner = Runner(args.cli, files, log)

    if args.phase == "lists":
        folder = os.path.join(RESULTS, "lists")
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        for c in convs:
            if c.get("varied"):
                continue  # the overhead table is measured on the first set only
            fs = files[c["key"]]
            if args.small and not c.get("photos"):
                fs = [x for x in fs if "/alpha/" in x or frame_info(x)[0] * frame_info(x)[1] < 5e6]
            with open(os.path.join(folder, c["key"] + ".txt"), "w") as f:
                f.write(f"format {c['fmt']}\n" + "".join(x + "\n" for x in fs))
        log(f"file lists in {folder}")
        return
    if args.phase == "memory":
        memory_pass(runner, convs, files, log)
        return

    # Page cache warm for everyone alike.
    for fs in files.values():
        for f in fs:
            with open(f, "rb") as fh:
                while fh.read(1 << 22):
                    pass

    if args.phase == "isolation":
        isolation_pass(args, runner, convs, files, rounds, log)
        return

    # The tool variants per conversion: (tool label, setting label, kind, command).
    variants = {}
    for c in list(convs):
        vs = [("pixmuter", "default", "pixmuter", None)]
        if not args.no_experiment:
            vs.append((MALLOC_EXPERIMENT[0], MALLOC_EXPERIMENT[1], "pixmuter-exp", MALLOC_EXPERIMENT[2]))
        if os.access(args.inprocess_cli, os.X_OK):
            vs.append((INPROCESS_TOOL[0], INPROCESS_TOOL[1], "pixmuter-inprocess", args.inprocess_cli))
        for t, cmd in c["peers"].items():
            vs.append((t, "q90 4:2:0" if c["ext"] == "jpg" else "default", "peer", cmd))
        for t, cmd in c.get("batch", {}).items():
            vs.append((t, "q90 4:2:0, one process per worker", "batch", cmd))
        variants[c["key"]] = vs
        if c.get("lossless") and not args.no_matched:
            # The peers' settings that reach our file size can be several times slower than their
            # defaults: they run on the 8 smaller photos, Pixmuter beside them on the same files.
            log(f"calibrating {c['key']}")
            chosen = calibrate(runner, c, log)
            under = "pictures under 5 MP" if c.get("varied") else "2.3-4.9 MP photos"
            m = dict(c, key=c["key"] + "~matched", title=c["title"] + f", peers at size-matched settings, {under}")
            files[m["key"]] = [f for f in files[c["key"]] if frame_info(f)[0] * frame_info(f)[1] < 5e6]
            variants[m["key"]] = [("pixmuter", "default", "pixmuter", None)] + [
                (t, f"size-matched: {name}", "peer", cmd) for t, (name, cmd) in chosen.items()]
            convs.insert(convs.index(c) + 1, m)

    runs, kept_conversions = [], {}
    if args.append and os.path.exists(args.out):
        with open(args.out) as f:
            previous = json.load(f)
        now = {c["key"] for c in convs}
        runs = [r for r in previous["runs"] if r["conv"] not in now]
        kept_conversions = {k: v for k, v in previous["conversions"].items() if k not in now}
    first = {}  # (conv, tool, setting, workers) -> round-1 wall
    started = time.time()
    for r in range(1, rounds + 1):
        log(f"round {r}/{rounds}")
        order = list(convs)
        random.Random(r).shuffle(order)
        for c in order:
            for workers in (1, 2):
                vs = list(variants[c["key"]])
                if r == 1:
                    vs.sort(key=lambda v: v[2] != "pixmuter")  # Pixmuter's time first: the settle rule needs it
                else:
                    random.Random(r * 100 + workers).shuffle(vs)
                for tool, setting, kind, cmd in vs:
                    key = (c["key"], tool, setting, workers)
                    if r > 1 and kind in ("peer", "batch"):
                        pxw = first.get((c["key"], "pixmuter", "default", workers))
                        mine = first.get(key)
                        if not pxw:
                            continue  # Pixmuter failed here: nothing to set the peers against
                        if mine and mine >= args.settle * pxw:
                            continue
                    # Outside the timed part: the first run's outputs against their sources.
                    check = bool(c.get("varied")) and "~" not in c["key"] and r == 1 and workers == 1
                    if kind == "pixmuter":
                        res = runner.run_pixmuter(c, workers, check=check)
                    elif kind == "pixmuter-exp":
                        res = runner.run_pixmuter(c, workers, env=cmd)
                    elif kind == "pixmuter-inprocess":
                        res = runner.run_pixmuter(c, workers, check=check, cli=cmd)
                    elif kind == "batch":
                        res = runner.run_batch(c, tool, cmd, workers)
                    else:
                        res = runner.run_peer(c, tool, cmd, workers, check=check)
                    sh("sync")
                    res.update(conv=c["key"], tool=tool, setting=setting, workers=workers, round=r,
                               files=len(files[c["key"]]),
                               source_bytes=sum(os.path.getsize(f) for f in files[c["key"]]))
                    if r == 1 and res["ok"]:
                        first[key] = res["wall"]
                    runs.append(res)
                    log(f"  {c['key']:9} {workers}w {tool:14} {setting[:34]:34} {res['wall']:8.2f} s "
                        f"(cpu {res['cpu'] or 0:7.2f} s) "
                        f"{res['bytes'] / 1e6:9.2f} MB {res['peak_kib'] / 1024:7.1f} MiB"
                        + ("" if res["ok"] else f"  FAILED {res['outputs']}/{len(files[c['key']])} {res['error']}"))
                    for name, problem in sorted((res.get("check") or {}).items()):
                        log(f"      output check: {name}: {problem}")
        with open(args.out, "w") as f:
            conversions = dict(kept_conversions)
            conversions.update({c["key"]: dict(title=c["title"], fmt=c["fmt"],
                                               files=[os.path.relpath(x, CORPUS) for x in files[c["key"]]])
                                for c in convs})
            order = [c["key"] for c in CONVERSIONS]
            conversions = dict(sorted(conversions.items(),
                                      key=lambda kv: (order.index(kv[0].split("~")[0]), kv[0])))
            json.dump(dict(runs=runs, quick=args.quick, rounds=rounds, settle=args.settle,
                           conversions=conversions), f, indent=1)
    log(f"measured in {time.time() - started:.0f} s; raw runs in {args.out}")


if __name__ == "__main__":
    main()
