#!/usr/bin/python3
"""The installed "Convert with Pixmuter" entries, run as their file managers run them.

    file_manager_actions.py SERVICE_MENU NEMO_ACTIONS_DIR FORMATS_LIST PROBE_PLUGINS WORK_DIR

Each entry is read with GLib's key-file parser (Nemo's, and the syntax KIO reads), checked
for what its host needs to show it, and its command is run on a selection of pictures
whose names have spaces, an apostrophe and non-ASCII letters, expanded the way the host
expands %F:
- Dolphin (KIO): the Exec line split into words as a shell would, %F replaced by one
  word per selected file;
- Nemo: every path with its shell characters escaped by backslashes put in place of %F,
  then the line parsed by g_shell_parse_argv (g_spawn_command_line_async).
The window it opens is read through accessibility by the probe plugin: the chosen format
and a row per file with its result. Results are checked by ImageMagick (by djxl and
JxrDecApp first for JPEG XL and JPEG XR, which it does not read).
Prints "ok: ..." and "FAIL: ..." lines; exits 1 when anything failed.
"""
import os
import re
import shutil
import subprocess
import sys

from gi.repository import GLib

service_menu, nemo_dir, formats_file, probe, work = sys.argv[1:6]
failures = 0


def fail(message):
    global failures
    failures += 1
    print(f"FAIL: {message}", flush=True)


def ok(message):
    print(f"ok: {message}", flush=True)


formats = [line.split()[0] for line in open(formats_file, encoding="utf-8") if line.strip()]
if not formats:
    fail("no formats listed")
    sys.exit(1)

# The selection: three pictures of known sizes and one file that only looks like one.
selection_dir = os.path.join(work, "Urlaub Sommer")
pictures = {
    "Strand am Meer.png": ("-size 40x30 gradient:yellow-blue", 40, 30),
    "Mum's été ü.jpg": ("-size 24x36 plasma:fractal -seed 4", 24, 36),
    "øre.gif": ("-size 16x16 xc:green", 16, 16),
}
broken = "kaputt.png"


def make_selection():
    shutil.rmtree(selection_dir, ignore_errors=True)
    os.makedirs(selection_dir)
    for name, (make_args, _, _) in pictures.items():
        subprocess.run(["convert-im6.q16", *make_args.split(), os.path.join(selection_dir, name)], check=True)
    with open(os.path.join(selection_dir, broken), "w", encoding="utf-8") as f:
        f.write("not a picture\n")
    return [os.path.join(selection_dir, n) for n in [*pictures, broken]]


def nemo_escape(path):
    return re.sub(r"([^A-Za-z0-9_./\-\x80-\U0010ffff])", r"\\\1", path)


def expand_kio(exec_line, files):
    ok_, argv = GLib.shell_parse_argv(exec_line)
    out = []
    for word in argv:
        out.extend(files if word == "%F" else [word])
    return out


def expand_nemo(exec_line, files):
    ok_, argv = GLib.shell_parse_argv(exec_line.replace("%F", " ".join(nemo_escape(f) for f in files)))
    return argv


def decoded_size(path, fmt):
    """Width and height of the result as an independent decoder reads it."""
    readable = path
    if fmt == "Jxl":
        readable = path + ".png"
        subprocess.run(["djxl", path, readable], check=True, capture_output=True)
    elif fmt == "Wmp":
        # JxrDecApp knows its input by the extension .jxr, and writes what its output's names.
        named = os.path.join(work, "result.jxr")
        shutil.copyfile(path, named)
        readable = os.path.join(work, "result.tif")
        subprocess.run(["JxrDecApp", "-i", named, "-o", readable], check=True, capture_output=True)
    out = subprocess.run(["identify-im6.q16", "-format", "%w %h\n", readable + "[0]"], check=True,
                         capture_output=True, text=True).stdout.split()
    return int(out[0]), int(out[1])


def run_action(host, fmt, argv):
    """Runs one expanded command under the display xvfb-run gave, reads the window."""
    label = f"{host} {fmt}"
    if argv[:3] != ["pixmuter", "--to", fmt] or len(argv) != 3 + len(pictures) + 1:
        fail(f"{label}: expanded to {argv}")
        return
    env = dict(os.environ, QT_QPA_PLATFORM="xcb", QT_PLUGIN_PATH=probe, QT_QPA_GENERIC_PLUGINS="pixmuterprobe",
               PIXMUTER_PROBE_ROWS=str(len(pictures) + 1))
    done = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=120)
    lines = done.stdout.splitlines()
    if done.returncode != 0 or not lines or lines[0] != f"format: {fmt}":
        fail(f"{label}: the window said {done.stdout!r} (status {done.returncode}) {done.stderr[-400:]}")
        return
    rows = [line[len("row: "):].split("\t") for line in lines[1:] if line.startswith("row: ")]
    names = [r[2] for r in rows]
    if names != [*pictures, broken]:
        fail(f"{label}: the window's rows name {names}")
        return
    before = failures
    for row in rows:
        name, result, folder = row[2], row[1], row[3]
        if name == broken:
            if result != "fail":
                fail(f"{label}: {broken} reads {result}")
            continue
        if result != "success" or os.path.realpath(folder) != os.path.realpath(selection_dir):
            fail(f"{label}: {name} reads {result} in {folder}")
            continue
        base = name.rsplit(".", 1)[0]
        result_file = os.path.join(selection_dir, f"{base}_Q.{fmt.lower()}")
        try:
            size = decoded_size(result_file, fmt)
        except (subprocess.CalledProcessError, IndexError, ValueError) as e:
            fail(f"{label}: {result_file} does not decode: {e}")
            continue
        _, w, h = pictures[name]
        # An icon holds its picture on a square.
        if (fmt == "Ico" and size[0] != size[1]) or (fmt != "Ico" and size != (w, h)):
            fail(f"{label}: {result_file} is {size[0]}x{size[1]}, the source {w}x{h}")
    if failures == before:
        ok(f"{label}: the window shows the selection converted to {fmt}, its results read by ImageMagick")


def key_file(path):
    kf = GLib.KeyFile()
    kf.load_from_file(path, GLib.KeyFileFlags.NONE)
    return kf


# Dolphin's service menu.
menu = key_file(service_menu)
entry = "Desktop Entry"
actions = [a for a in menu.get_string_list(entry, "Actions") if a]
checks = {
    "Type=Service": menu.get_string(entry, "Type") == "Service",
    "shown in the context menu": "KonqPopupMenu/Plugin" in menu.get_string_list(entry, "X-KDE-ServiceTypes"),
    "a submenu": menu.get_string(entry, "X-KDE-Submenu") == "Convert with Pixmuter",
    "offered for pictures": {"image/jpeg", "image/png", "image/jxl"} <= set(menu.get_string_list(entry, "MimeType")),
    "an action per format, in the window's order": actions == formats,
}
for what, good in checks.items():
    if not good:
        fail(f"Dolphin service menu: not {what}")
for fmt in actions:
    group = f"Desktop Action {fmt}"
    if not menu.has_group(group) or menu.get_string(group, "Name") != fmt:
        fail(f"Dolphin service menu: no action {fmt}")
if not failures:
    ok(f"Dolphin service menu: a submenu with {len(actions)} entries")

# Nemo's actions: one file per format.
nemo_files = sorted(f for f in os.listdir(nemo_dir) if f.startswith("org.example.pixmuter."))
nemo_actions = {}
for name in nemo_files:
    kf = key_file(os.path.join(nemo_dir, name))
    group = "Nemo Action"
    exec_line = kf.get_string(group, "Exec")
    fmt = GLib.shell_parse_argv(exec_line)[1][2]
    nemo_actions[fmt] = exec_line
    needs = {
        "a name": kf.get_string(group, "Name").endswith(f": {fmt}"),
        "a selection": kf.get_string(group, "Selection") == "notnone",
        "picture types": "image/png" in kf.get_string_list(group, "Mimetypes"),
        "its program installed": all(shutil.which(d) for d in kf.get_string_list(group, "Dependencies") if d),
    }
    for what, good in needs.items():
        if not good:
            fail(f"Nemo action {name}: no {what}")
if sorted(nemo_actions) != sorted(formats):
    fail(f"Nemo actions for {sorted(nemo_actions)}, formats are {sorted(formats)}")
else:
    ok(f"Nemo: {len(nemo_actions)} actions, one per format")

for fmt in formats:
    files = make_selection()
    run_action("Dolphin", fmt, expand_kio(menu.get_string(f"Desktop Action {fmt}", "Exec"), files))
    if fmt in nemo_actions:
        files = make_selection()
        run_action("Nemo", fmt, expand_nemo(nemo_actions[fmt], files))

sys.exit(1 if failures else 0)
