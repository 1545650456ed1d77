#!/usr/bin/env bash
# The Debian package end to end, on this machine: build it, check it with lintian, install
# it with apt-get, run what was installed (the CLI on a picture, the window under Xvfb
# with its Language menu read by the probe plugin, the file managers' entries, the bash
# completion), validate the installed desktop entry and metainfo, then remove it and
# check that nothing is left behind.
#   tests/package/check.sh        (the "package" stage of tests/run_all.sh)
#   PIXMUTER_BUILD_DIR   the configured test tree holding the probe plugin (default build)
#   PIXMUTER_DEB         check this package instead of building one
# It installs into the real system, so it needs root, and it refuses to touch a pixmuter
# that was installed before it ran. The package is removed again whatever fails.
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$here"
build="${PIXMUTER_BUILD_DIR:-build}"
. tests/ci.sh
app_id=org.example.pixmuter

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }
# Outside CI a machine that cannot run this is told so; in CI that is a failure.
unable() {
    if under_ci; then echo "FAIL: $*" >&2; exit 1; fi
    echo "SKIPPED (not in CI): $*" >&2
    exit 0
}

[ "$(id -u)" -eq 0 ] || unable "installing a package needs root"
for tool in lintian dpkg-shlibdeps apt-get xvfb-run desktop-file-validate appstreamcli identify man gzip tmux zsh djxl JxrDecApp; do
    command -v "$tool" >/dev/null 2>&1 || unable "$tool is missing (scripts/setup.sh test installs it)"
done
[ -f /usr/share/bash-completion/bash_completion ] || unable "bash-completion is missing (scripts/setup.sh test installs it)"
/usr/bin/python3 -c "from gi.repository import GLib" 2>/dev/null || unable "python3-gi is missing (scripts/setup.sh test installs it)"
if dpkg-query -W -f='${Status}' pixmuter 2>/dev/null | grep -q "installed"; then
    echo "FAIL: a pixmuter package is already installed; remove it first, this check will not" >&2
    exit 1
fi

probe="$here/$build/tests/package/plugins"
cmake --build "$build" --target pixmuter-probe >/dev/null || { echo "FAIL: cannot build the probe plugin in $build" >&2; exit 1; }
[ -f "$probe/generic/libpixmuterprobe.so" ] || { echo "FAIL: no probe plugin in $probe" >&2; exit 1; }

work="$(mktemp -d)"
installed=0
cleanup() {
    if [ "$installed" -eq 1 ] || dpkg-query -W pixmuter >/dev/null 2>&1; then
        DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq pixmuter >/dev/null 2>&1 || dpkg --purge pixmuter >/dev/null 2>&1
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# 1. Build.
if [ -n "${PIXMUTER_DEB:-}" ]; then
    deb="$(realpath "$PIXMUTER_DEB")"
else
    deb="$(bash scripts/build-deb.sh | tail -n 1)" || { echo "FAIL: the package did not build" >&2; exit 1; }
    deb="$here/$deb"
fi
[ -f "$deb" ] || { echo "FAIL: no package at $deb" >&2; exit 1; }
version="$(dpkg-deb -f "$deb" Version)"
arch="$(dpkg --print-architecture)"
[ "$(basename "$deb")" = "pixmuter_${version}_${arch}.deb" ] && pass "built $(basename "$deb")" ||
    fail "package file named $(basename "$deb"), not pixmuter_${version}_${arch}.deb"
project_version="$(sed -n 's/^project(Pixmuter VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)"
[ "$version" = "$project_version" ] || fail "package version $version is not the project's $project_version"
[ "$(dpkg-deb -f "$deb" Section)" = graphics ] || fail "section is not graphics"
dpkg-deb -f "$deb" Depends | grep -q "libqt6widgets6" || fail "dependencies were not computed from the libraries"

# 2. lintian: no errors; everything it says is printed for the record.
lintian_out="$work/lintian.txt"
lintian --fail-on error --display-info --pedantic "$deb" >"$lintian_out" 2>&1
lintian_rc=$?
grep -v "running with root privileges" "$lintian_out" | sed 's/^/  lintian: /'
if [ "$lintian_rc" -eq 0 ] && ! grep -q "^E: " "$lintian_out"; then pass "lintian: no errors"; else fail "lintian reports errors"; fi

# 3. Install, remembering what /usr held before.
snapshot() { find /usr -xdev -path /usr/share/mime -prune -o -print 2>/dev/null | sort; }
snapshot >"$work/before.txt"
# Caches that other packages' triggers rebuild on every install are compared by name only.
find /usr/share/mime -xdev 2>/dev/null | sort >"$work/mime-before.txt"
if DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$deb" >"$work/apt.txt" 2>&1; then
    installed=1
    pass "apt-get install ./$(basename "$deb")"
else
    cat "$work/apt.txt" >&2
    echo "FAIL: apt-get could not install the package" >&2
    exit 1
fi

# Only the two executables in bin/, and everything the package lists is there.
bins="$(dpkg -L pixmuter | grep '^/usr/bin/' | sort | tr '\n' ' ')"
[ "$bins" = "/usr/bin/pixmuter /usr/bin/pixmuter-cli " ] && pass "bin/ holds the two executables" || fail "bin/ holds: $bins"
while read -r path; do
    [ -e "$path" ] || fail "listed but not installed: $path"
done < <(dpkg -L pixmuter)

# 4. The installed CLI converts a picture, checked by another decoder.
cp tests/fixtures/pngsuite/basn2c08.png "$work/sample.png"
[ "$(/usr/bin/pixmuter-cli --version)" = "pixmuter-cli $version" ] || fail "pixmuter-cli --version: $(/usr/bin/pixmuter-cli --version)"
if /usr/bin/pixmuter-cli --to Jpg "$work/sample.png" >"$work/cli.txt" 2>&1 &&
    grep -q "	success	sample.png	" "$work/cli.txt" &&
    [ "$(identify -format '%m %wx%h' "$work/sample_Q.jpg" 2>/dev/null)" = "JPEG 32x32" ]; then
    pass "installed pixmuter-cli converted sample.png to a 32x32 JPEG"
else
    cat "$work/cli.txt" >&2
    fail "installed pixmuter-cli did not convert a PNG"
fi

# 5. The installed window lists the installed languages, found from /usr/bin.
expected="$(find /usr/share/pixmuter/languages -maxdepth 1 -iname '*.ini' -printf '%f\n' | sed 's/\.[^.]*$//' | LC_ALL=C.UTF-8 sort -f)"
shipped="$(ls resources/lang | sed 's/\.ini$//' | LC_ALL=C.UTF-8 sort -f)"
[ "$expected" = "$shipped" ] || fail "installed languages ($expected) are not the shipped ones ($shipped)"
menu=""
for attempt in 1 2 3; do  # xvfb-run -a can lose a race for a display number with another run
    menu="$(QT_QPA_PLATFORM=xcb QT_PLUGIN_PATH="$probe" QT_QPA_GENERIC_PLUGINS=pixmuterprobe \
        timeout 120 xvfb-run -a -s "-screen 0 1024x768x24" /usr/bin/pixmuter 2>"$work/window.txt" |
        sed -n 's/^language: //p')"
    [ -n "$menu" ] && break
    sleep "$attempt"
done
if [ -n "$expected" ] && [ "$menu" = "$expected" ]; then
    pass "installed pixmuter's Language menu: $(echo $menu)"
else
    cat "$work/window.txt" >&2
    fail "Language menu of the installed window was '$(echo $menu)', expected '$(echo $expected)'"
fi

# 6. Desktop integration as installed.
desktop=/usr/share/applications/$app_id.desktop
metainfo=/usr/share/metainfo/$app_id.metainfo.xml
if out="$(desktop-file-validate "$desktop" 2>&1)" && [ -z "$out" ]; then pass "desktop-file-validate"; else fail "desktop-file-validate: $out"; fi
# --no-net: the test machine has no network, and the addresses are checked by the release, not here.
if out="$(appstreamcli validate --pedantic --no-net "$metainfo" 2>&1)"; then pass "appstreamcli validate --pedantic"; else fail "appstreamcli: $out"; fi
grep -q "^MimeType=.*image/jxl;" "$desktop" && grep -q "^Keywords=.*JPEG XL;" "$desktop" &&
    grep -q "<mediatype>image/jxl</mediatype>" "$metainfo" && pass "desktop entry and metainfo name JPEG XL" ||
    fail "the desktop entry or the metainfo does not name JPEG XL"
if dpkg-query -W -f='${Status}' shared-mime-info 2>/dev/null | grep -q "install ok installed"; then
    grep -q "image/vnd.ms-photo:\*\.jxr" /usr/share/mime/globs2 && pass "the MIME database knows .jxr" ||
        fail "the JPEG XR type did not reach the MIME database"
fi
for page in pixmuter pixmuter-cli; do
    file="/usr/share/man/man1/$page.1.gz"
    if [ "$(man -w "$page" 2>/dev/null)" = "$file" ] && gzip -t "$file" &&
        out="$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 "$page" 2>&1 >/dev/null)" && [ -z "$out" ]; then
        pass "man $page"
    else
        fail "man $page: ${out:-not found at $file}"
    fi
done

# 7. The file managers' "Convert with Pixmuter" entries, run as Dolphin and Nemo run them on
# a selection (names with spaces, an apostrophe, non-ASCII letters; one file not a picture);
# the window they open read through accessibility, the results by ImageMagick.
# desktop-file-validate knows no Type=Service (KDE's own service menus fail it) and Nemo's
# actions have no validator: the script checks what each host reads instead.
service_menu=/usr/share/kio/servicemenus/$app_id.convert.desktop
/usr/bin/pixmuter-cli --list-formats >"$work/formats.txt" || fail "pixmuter-cli --list-formats"
if [ -f "$service_menu" ] && ls /usr/share/nemo/actions/$app_id.convert-*.nemo_action >/dev/null 2>&1; then
    timeout 900 xvfb-run -a -s "-screen 0 1024x768x24" /usr/bin/python3 tests/package/file_manager_actions.py \
        "$service_menu" /usr/share/nemo/actions "$work/formats.txt" "$probe" "$work" >"$work/actions.txt" 2>&1
    actions_rc=$?
    sed 's/^/  /' "$work/actions.txt"
    if [ "$actions_rc" -eq 0 ] && ! grep -q "^FAIL" "$work/actions.txt" && grep -q "^ok: Nemo Jxl" "$work/actions.txt"; then
        pass "the file managers' entries convert their selection in the window"
    else
        fail "the file managers' entries (status $actions_rc)"
    fi
else
    fail "no service menu at $service_menu or no Nemo actions in /usr/share/nemo/actions"
fi

# 8. Completion in a real interactive bash, bash-completion loaded as Debian's bash.bashrc
# loads it (it finds pixmuter-cli's completion when first asked for it), then in zsh.
completions=/usr/share/bash-completion/completions/pixmuter-cli
mkdir -p "$work/completion/Sommer Fotos"
touch "$work/completion/Sommer Fotos/Strand am Meer.png"
tmux_() { tmux -L "pixmuter-check-$$" "$@"; }
# Clears the line and types `keys` into the shell; line gives the last line on the screen.
typed() {
    tmux_ send-keys -t 0 C-u
    tmux_ send-keys -t 0 "$@"
    sleep 1.5
}
line() { tmux_ capture-pane -p -t 0 | grep -v '^$' | tail -n 1; }
# Waits (up to 30 s) for the shell's first prompt: keys typed before it reach no completion.
prompted() {
    local i
    for i in $(seq 1 60); do
        [ "$(line)" = "$1" ] && return 0
        sleep 0.5
    done
    fail "the shell showed no prompt: $(line)"
}
if [ -f "$completions" ]; then
    printf '%s\n' "PS1='\$ '" ". /usr/share/bash-completion/bash_completion" >"$work/bashrc"
    tmux_ new-session -d -x 160 -y 40 -c "$work/completion" \
        "env -i HOME='$work' TERM=xterm PATH=/usr/bin:/bin LANG=C.UTF-8 bash --rcfile '$work/bashrc' -i"
    prompted '$'
    typed "pixmuter-cli --list-f" Tab
    [ "$(line)" = "\$ pixmuter-cli --list-formats" ] && pass "bash completes --list-f to --list-formats" ||
        fail "bash completed --list-f to: $(line)"
    typed Enter "complete -p pixmuter-cli" Enter
    tmux_ capture-pane -p -t 0 | grep -qx "complete -F _pixmuter_cli pixmuter-cli" &&
        pass "complete -p pixmuter-cli names its function" || fail "complete -p: $(tmux_ capture-pane -p -t 0)"
    typed "pixmuter-cli --to we" Tab
    [ "$(line)" = "\$ pixmuter-cli --to Webp" ] && pass "bash completes --to we to Webp" ||
        fail "bash completed --to we to: $(line)"
    # Two names start with jx: the format Jxl and jxr, another name of Wmp; both are offered.
    typed "pixmuter-cli --to=jx" Tab Tab
    offered="$(tmux_ capture-pane -p -t 0 | grep -v '^$' | tail -n 2 | head -n 1)"
    [ "$(echo $offered)" = "Jxl jxr" ] && pass "bash offers Jxl and jxr for --to=jx" || fail "bash offered '$offered' for --to=jx"
    typed "pixmuter-cli --quiet Som" Tab "Str" Tab
    [ "$(line)" = "\$ pixmuter-cli --quiet Sommer\\ Fotos/Strand\\ am\\ Meer.png" ] && pass "bash completes file names" ||
        fail "bash completed file names to: $(line)"
    tmux_ kill-server
else
    fail "no bash completion at $completions"
fi
# The same in zsh, its completion system started as a user's .zshrc starts it.
zsh_completion=/usr/share/zsh/vendor-completions/_pixmuter-cli
if [ -f "$zsh_completion" ]; then
    mkdir -p "$work/zsh"
    printf '%s\n' "PS1='%% '" "autoload -Uz compinit && compinit -u" >"$work/zsh/.zshrc"
    tmux_ new-session -d -x 160 -y 40 -c "$work/completion" \
        "env -i HOME='$work' ZDOTDIR='$work/zsh' TERM=xterm PATH=/usr/bin:/bin LANG=C.UTF-8 zsh -i"
    prompted '%'
    typed "pixmuter-cli --to we" Tab
    [ "$(line)" = "% pixmuter-cli --to Webp" ] && pass "zsh completes --to we to Webp" || fail "zsh completed --to we to: $(line)"
    typed "pixmuter-cli -t jx" Tab
    offered="$(tmux_ capture-pane -p -t 0 | grep -v '^$' | tail -n 1)"
    [ "$(echo $offered)" = "Jxl jxr" ] && pass "zsh offers Jxl and jxr for -t jx" || fail "zsh offered '$offered' for -t jx"
    typed C-c
    typed "pixmuter-cli --qui" Tab
    [ "$(line)" = "% pixmuter-cli --quiet" ] && pass "zsh completes --qui to --quiet" || fail "zsh completed --qui to: $(line)"
    typed "pixmuter-cli --out-dir Som" Tab
    [ "$(line)" = "% pixmuter-cli --out-dir Sommer\\ Fotos/" ] && pass "zsh completes folder names" ||
        fail "zsh completed a folder name to: $(line)"
    tmux_ kill-server
else
    fail "no zsh completion at $zsh_completion"
fi

# 9. Remove it: nothing of it may stay.
if DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq pixmuter >"$work/apt.txt" 2>&1; then
    installed=0
    pass "apt-get purge pixmuter"
else
    cat "$work/apt.txt" >&2
    fail "apt-get purge failed"
fi
listed="$(dpkg -L pixmuter 2>/dev/null)"
[ -z "$listed" ] && pass "dpkg -L pixmuter is empty" || fail "dpkg -L still lists: $listed"
snapshot >"$work/after.txt"
find /usr/share/mime -xdev 2>/dev/null | sort >"$work/mime-after.txt"
if diff -u "$work/before.txt" "$work/after.txt" >"$work/diff.txt" &&
    diff -u "$work/mime-before.txt" "$work/mime-after.txt" >>"$work/diff.txt"; then
    pass "nothing left under /usr"
else
    cat "$work/diff.txt" >&2
    fail "files under /usr differ from before the install"
fi

if [ "$failures" -gt 0 ]; then
    echo "package check: $failures failure(s)" >&2
    exit 1
fi
echo "package check: all passed"
