#!/bin/sh
# Takes the screenshot shown in the README and the AppStream metadata: the real window,
# started under a virtual X server with a few pictures handed over on its command line
# (as "Open With" does), captured once their rows are in the grid.
#   resources/make-screenshot.sh [PIXMUTER]   (default: build/pixmuter)
# Needs xvfb, x11-utils and ImageMagick; fonts-wine for the window's usual font.
# The picture is committed; take it again after the window's look changes.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
program=$(realpath "${1:-$here/../build/pixmuter}")
out="$here/screenshots/main-window.png"
fixtures="$here/../tests/fixtures"
[ -x "$program" ] || { echo "make-screenshot: $program is not an executable" >&2; exit 1; }

if command -v magick >/dev/null 2>&1; then
  im() { magick "$@"; }
else
  im() { convert "$@"; }
fi

# A fixed folder rather than a random one: its name shows in the grid, and taking the
# picture again should give the same bytes.
base=/tmp/pixmuter-screenshot
rm -rf "$base"
work="$base/Pictures"
mkdir -p "$work"
trap 'rm -rf "$base"' EXIT
# Pictures with ordinary names, and one that is not a picture at all so that a failed
# row shows how failure looks.
cp "$fixtures/exif-orientation-examples/Landscape_1.jpg" "$work/harbour.jpg"
cp "$fixtures/pngsuite/basn6a08.png" "$work/gradient.png"
cp "$fixtures/jxrlib-fixtures/sample-with-alpha.jxr" "$work/scan.jxr"
cp "$fixtures/bmpsuite/g/rgb24.bmp" "$work/palette.bmp"
printf 'not a picture\n' > "$work/notes.gif"

cat > "$work/capture.sh" <<'SH'
#!/bin/sh
set -eu
cd "$1"
# The designed size cuts the folder column short; a user would widen the window too.
"$2" -geometry 640x400 harbour.jpg gradient.png scan.jxr palette.bmp notes.gif &
pid=$!
# Wait for the window, then for the last row's result (notes_Q.jpg never appears, so
# wait for the one before it) and a moment for the grid to be drawn.
id=
for _ in $(seq 100); do
  id=$(xwininfo -root -tree 2>/dev/null | awk '/"Pixmuter": \("pixmuter"/ { print $1; exit }')
  [ -n "$id" ] && [ -e palette_Q.jpg ] && break
  sleep 0.1
done
sleep 1
[ -n "$id" ] || { echo "make-screenshot: the window did not appear" >&2; kill "$pid"; exit 1; }
import -window "$id" "$3"
kill "$pid"
SH
xvfb-run -a -s "-screen 0 1024x768x24" sh "$work/capture.sh" "$work" "$program" "$work/shot.png"

# No dates or colour-space hints, so that taking it again gives the same bytes.
im "$work/shot.png" -strip -define png:exclude-chunks=date,time,gAMA,cHRM,bKGD "$out"
echo "made $out ($(im identify -format '%wx%h' "$out" 2>/dev/null || identify -format '%wx%h' "$out"))"
