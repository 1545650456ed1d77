#!/bin/bash
# Takes the README's pictures of "Convert with Pixmuter" in the file managers: the real
# Dolphin and Nemo under a virtual X server, a folder of pictures selected and the context
# menu opened on them (Dolphin's submenu unfolded), with the entries the build wrote.
#   resources/make-menu-screenshots.sh [BUILD_DIR]   (default: build)
# Installs Dolphin, Nemo, xdotool and Xvfb from Debian when missing (as root). Dolphin refuses
# to start as root, so both run as the user nobody. The pictures are committed;
# take them again after the entries change.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="$(realpath "${1:-$here/../build}")"
entries="$build/file-manager"
out="$here/screenshots"
[ -x "$build/pixmuter" ] && [ -f "$entries/kio/org.example.pixmuter.convert.desktop" ] ||
    { echo "make-menu-screenshots: build pixmuter and pixmuter-file-manager-actions in $build first" >&2; exit 1; }
source "$here/../scripts/install-missing.sh"
install_missing make-menu-screenshots dolphin nemo xdotool xvfb imagemagick dbus

# A fixed folder: its name shows in the file managers' location bars.
base=/tmp/pixmuter-menus
rm -rf "$base"
xvfb_pid=""
cleanup() {
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
    rm -rf "$base"
}
trap cleanup EXIT
mkdir -p "$base/Pictures" "$base/bin" "$base/share/kio/servicemenus" "$base/share/nemo/actions" "$base/home"
cp "$entries"/kio/*.desktop "$base/share/kio/servicemenus/"
cp "$entries"/nemo/*.nemo_action "$base/share/nemo/actions/"
# The entries are shown only where their program is found.
ln -s "$build/pixmuter" "$base/bin/pixmuter"
convert -size 96x64 plasma:fractal -seed 7 "$base/Pictures/Beach at noon.jpg"
convert -size 96x64 gradient:orange-purple "$base/Pictures/Été.png"
convert -size 96x64 xc:teal -fill white -draw 'circle 48,32 48,12' "$base/Pictures/Logo.gif"
chmod -R a+rwX "$base"

display=:$((90 + RANDOM % 100))
Xvfb "$display" -ac -screen 0 1024x768x24 >/dev/null 2>&1 &
xvfb_pid=$!
sleep 2

# Runs `program` on the folder as nobody, selects everything, opens the context menu on
# the first picture (at `icon`, "x y" in the window), and captures the screen once
# `after_menu` has run.
shoot() {
    local name="$1" program="$2" icon="$3" after_menu="$4"
    setpriv --reuid=65534 --regid=65534 --clear-groups env -i DISPLAY="$display" HOME="$base/home" \
        PATH="$base/bin:/usr/bin:/bin" XDG_DATA_DIRS="$base/share:/usr/share" LANG=C.UTF-8 QT_QPA_PLATFORM=xcb \
        dbus-run-session -- bash -c "
            $program '$base/Pictures' >/dev/null 2>&1 &
            for i in \$(seq 1 30); do
                wid=\$(xdotool search --onlyvisible --class '$name' 2>/dev/null | tail -n 1)
                [ -n \"\$wid\" ] && break
                sleep 1
            done
            sleep 3
            xdotool windowsize \$wid 780 600 windowmove \$wid 0 0
            sleep 2
            xdotool mousemove $icon click 1 sleep 0.5 key ctrl+a sleep 0.5 click 3 sleep 2
            $after_menu
            sleep 2
            import -window root '$base/$name.png'
        "
}
# Where each program draws its first icon, and Dolphin its submenu's entry, found by looking.
shoot dolphin dolphin "320 125" "xdotool mousemove 420 368 click 1"
shoot nemo "nemo --no-desktop" "248 125" ":"
convert "$base/dolphin.png" -crop 1000x640+0+0 +repage -trim +repage -strip "$out/dolphin-menu.png"
convert "$base/nemo.png" -crop 1000x640+0+0 +repage -trim +repage -strip "$out/nemo-menu.png"
echo "wrote $out/dolphin-menu.png and $out/nemo-menu.png"
