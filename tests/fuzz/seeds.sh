#!/usr/bin/env bash
# Fills <out>/<target>/ with seed inputs for each fuzz target:
#   - small images of every format made here with independent tools,
#   - the project's test fixtures (crash reproducers in tests/fixtures/regressions first),
#   - the shared public corpus when it is present (PIXMUTER_CORPUS, or ../shared/corpus
#     beside the checkout). It is only ever a source of seeds, never needed.
# Files go to the target whose format their first bytes show, as the engine decides.
# Usage: tests/fuzz/seeds.sh <out-dir>
set -uo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
out="${1:?usage: seeds.sh <out-dir>}"
max_bytes=$((128 * 1024))  # big seeds slow every run down and find little more
corpus="${PIXMUTER_CORPUS:-$here/../shared/corpus}"

targets=(bmp png jpeg gif tiff wmp ico webp heif jxl convert ini)
for t in "${targets[@]}"; do mkdir -p "$out/$t"; done
gen="$out/.generated"
rm -rf "$gen"
mkdir -p "$gen"

# The format the engine would see in a file, from its first bytes.
classify() {
    local hex
    hex="$(od -An -tx1 -N12 -- "$1" 2>/dev/null | tr -d ' \n')"
    case "$hex" in
        89504e47*) echo png ;;
        ffd8ff*) echo jpeg ;;
        47494638*) echo gif ;;
        4949bc*) echo wmp ;;
        49492a00* | 4d4d002a* | 49492b00* | 4d4d002b*) echo tiff ;;
        52494646????????57454250*) echo webp ;;
        ????????66747970*) echo heif ;;
        ff0a* | 0000000c4a584c200d0a870a*) echo jxl ;;
        424d*) echo bmp ;;
        00000100* | 00000200*) echo ico ;;
        *) echo none ;;
    esac
}

n=0
add() {  # add <file> [target]
    local f="$1" t="${2:-}" size
    [ -f "$f" ] || return 0
    size=$(stat -c %s -- "$f")
    { [ "$size" -gt 0 ] && [ "$size" -le "$max_bytes" ]; } || return 0
    [ -n "$t" ] || t="$(classify "$f")"
    [ "$t" = none ] && return 0
    n=$((n + 1))
    cp -- "$f" "$out/$t/seed-$n" 2>/dev/null
    # The conversion target takes small inputs of every format; its last byte picks the encoder.
    [ "$size" -le 16384 ] && [ $((n % 3)) -eq 0 ] && cp -- "$f" "$out/convert/seed-$n" 2>/dev/null
    return 0
}

# 1. Made here, small, one per notable variant of each format.
im() { convert-im6.q16 "$@" 2>/dev/null; }
if command -v convert-im6.q16 >/dev/null; then
    base="-size 19x13 gradient:red-blue"
    im $base "$gen/rgb.png"
    im $base -alpha set -channel A -fx 'i/w' +channel "$gen/rgba.png"
    im $base -colorspace Gray "$gen/gray.png"
    im $base -depth 16 "$gen/rgb16.png"
    im $base -colors 7 "PNG8:$gen/pal.png"
    im $base -interlace PNG "$gen/interlaced.png"
    im $base "$gen/base.jpg"
    im $base -interlace JPEG "$gen/progressive.jpg"
    im $base -colorspace Gray "$gen/gray.jpg"
    im $base -colorspace CMYK "$gen/cmyk.jpg"
    im $base -sampling-factor 1x1 -quality 100 "$gen/444.jpg"
    im -delay 5 -size 9x7 xc:red xc:blue "$gen/anim.gif"
    im $base -colors 5 -transparent white "$gen/trans.gif"
    im $base "BMP3:$gen/rgb24.bmp"
    im $base -alpha set "$gen/rgba32.bmp"
    im $base -colors 16 -type Palette "BMP3:$gen/pal4.bmp"
    im $base -colors 200 -type Palette -compress RLE "BMP3:$gen/rle8.bmp"
    im $base -monochrome "BMP3:$gen/mono.bmp"
    for c in None LZW Zip RLE JPEG; do im $base -compress $c "$gen/c-$c.tiff"; done
    im $base -monochrome -compress Group4 "$gen/g4.tiff"
    im $base -colors 9 -type Palette "$gen/pal.tiff"
    im $base -colorspace CMYK "$gen/cmyk.tiff"
    im $base -depth 16 -alpha set "$gen/rgba16.tiff"
    im $base -define tiff:tile-geometry=16x16 "$gen/tiled.tiff"
    im $base -define icon:auto-resize=16,32 "$gen/icon.ico"
    im -size 16x16 gradient: "BMP3:$gen/ico-src.bmp" && im "$gen/ico-src.bmp" "$gen/bmp.ico"
fi
if command -v cwebp >/dev/null && [ -f "$gen/rgba.png" ]; then
    cwebp -quiet -q 50 "$gen/rgba.png" -o "$gen/lossy.webp"
    cwebp -quiet -lossless "$gen/rgba.png" -o "$gen/lossless.webp"
    command -v img2webp >/dev/null && img2webp -loop 0 "$gen/rgb.png" "$gen/rgba.png" -o "$gen/anim.webp" >/dev/null 2>&1
fi
if command -v heif-enc >/dev/null && [ -f "$gen/rgb.png" ]; then
    heif-enc -q 30 "$gen/rgb.png" -o "$gen/small.heic" >/dev/null 2>&1
    heif-enc -A -q 30 "$gen/rgba.png" -o "$gen/small.avif" >/dev/null 2>&1
fi
if command -v cjxl >/dev/null && [ -f "$gen/rgba.png" ]; then
    cjxl -d 0 "$gen/rgba.png" "$gen/lossless.jxl" >/dev/null 2>&1
    cjxl -d 2 "$gen/rgb.png" "$gen/lossy.jxl" >/dev/null 2>&1
    [ -f "$gen/base.jpg" ] && cjxl "$gen/base.jpg" "$gen/recompressed.jxl" >/dev/null 2>&1
fi
if command -v JxrEncApp >/dev/null && [ -f "$gen/rgb24.bmp" ]; then
    JxrEncApp -i "$gen/rgb24.bmp" -o "$gen/lossy.jxr" -q 0.6 >/dev/null 2>&1
    JxrEncApp -i "$gen/rgb24.bmp" -o "$gen/lossless.jxr" -q 1 >/dev/null 2>&1
fi
for f in "$gen"/*; do add "$f"; done

# 2. The project's fixtures, crash reproducers among them.
if [ -d "$here/tests/fixtures" ]; then
    while IFS= read -r -d '' f; do
        case "$f" in
            */regressions/ini/*) cp -- "$f" "$out/ini/" ;;
            *) add "$f" ;;
        esac
    done < <(find "$here/tests/fixtures" -type f -print0)
fi

# 3. The public corpus, when it is here.
if [ -d "$corpus" ]; then
    while IFS= read -r -d '' f; do add "$f"; done < <(find "$corpus" -type f -print0)
fi

# The language-file reader: the section and key come first, each ended by a backslash
# and one more byte, then the file.
i=0
for f in "$here"/resources/lang/*.ini; do
    [ -f "$f" ] || continue
    i=$((i + 1))
    { printf 'Translations\\xFrmMain.Caption\\x'; cat -- "$f"; } >"$out/ini/lang-$i"
    if command -v iconv >/dev/null; then
        { printf 'Translations\\xFrmMain.Caption\\x\xff\xfe'; iconv -f UTF-8 -t UTF-16LE -- "$f" 2>/dev/null; } >"$out/ini/lang16-$i"
    fi
done
printf 'Translations\\xKey\\x[Translations]\r\nKey = "quoted value"\r\n[translations]\nKey=second\n' >"$out/ini/basic"
printf 'Translations\\xKey\\x[Translations]\nKey=caf\xe9 \x80\x9f\n' >"$out/ini/cp1252"

for t in "${targets[@]}"; do
    printf '%s %s  ' "$t" "$(find "$out/$t" -type f | wc -l)"
done
echo
