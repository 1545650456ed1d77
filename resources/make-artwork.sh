#!/bin/sh
# Draws the application icon, its hicolor sizes and scalable version, the Windows icon and
# the About logo.
# The generated files are committed; run this again only after changing the drawing.
# Needs ImageMagick (6 or 7) and the DejaVu fonts.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
cd "$here"

if command -v magick >/dev/null 2>&1; then
  im() { magick "$@"; }
elif command -v convert-im6.q16 >/dev/null 2>&1; then
  im() { convert-im6.q16 "$@"; }
else
  im() { convert "$@"; }
fi
font=${PIXMUTER_LOGO_FONT:-DejaVu-Sans-Bold}
font_light=${PIXMUTER_TAGLINE_FONT:-DejaVu-Sans}
# No dates or colour-space hints in the files, so that drawing again gives the same bytes.
plain="-define png:exclude-chunks=date,time,gAMA,cHRM,bKGD"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Everything is drawn at four times the size and scaled down, which gives clean edges.
big=384

# The tile: a rounded square with a diagonal blue-to-teal gradient.
im -size ${big}x${big} -define gradient:angle=135 gradient:'#1d4f9c-#2fb3c6' "$tmp/gradient.png"
im -size ${big}x${big} xc:black -fill white -draw "roundrectangle 20,20 363,363 76,76" "$tmp/mask.png"
im "$tmp/gradient.png" "$tmp/mask.png" -alpha off -compose CopyOpacity -composite "$tmp/tile.png"

# A photo card with sky, hills and sun, and a round badge with two opposed arrows.
im "$tmp/tile.png" \
  -fill '#00000040' -draw "roundrectangle 66,86 300,270 22,22" \
  -fill white -draw "roundrectangle 60,76 294,260 22,22" \
  -fill '#cdeeff' -draw "rectangle 78,94 276,242" \
  -fill '#ffd23f' -draw "circle 232,134 232,156" \
  -fill '#46b05a' -draw "polygon 78,242 78,196 128,156 176,200 206,180 276,226 276,242" \
  -fill '#2e8b57' -draw "polygon 78,242 78,222 150,190 220,242" \
  -fill '#00000040' -draw "circle 288,292 288,224" \
  -fill '#f7812a' -stroke white -strokewidth 12 -draw "circle 282,284 282,216" \
  -stroke none -fill white \
  -draw "rectangle 240,256 300,272" -draw "polygon 298,236 334,264 298,292" \
  -draw "rectangle 264,296 324,312" -draw "polygon 266,276 230,304 266,332" \
  "$tmp/icon-big.png"

im "$tmp/icon-big.png" -filter Lanczos -resize 96x96 $plain PNG32:pixmuter.png
for size in 48 128 256; do
  mkdir -p "icons/${size}x${size}"
  im "$tmp/icon-big.png" -filter Lanczos -resize ${size}x${size} $plain PNG32:"icons/${size}x${size}/pixmuter.png"
done

# The scalable icon: the same drawing on the same 384-unit grid, written out directly so
# that it stays vectors (the PNG sizes above are its rendering by ImageMagick).
mkdir -p icons/scalable
cat > icons/scalable/pixmuter.svg <<'SVG'
<?xml version="1.0" encoding="UTF-8"?>
<svg xmlns="http://www.w3.org/2000/svg" width="384" height="384" viewBox="0 0 384 384">
  <title>Pixmuter</title>
  <defs>
    <linearGradient id="tile" x1="0" y1="0" x2="1" y2="1">
      <stop offset="0" stop-color="#1d4f9c"/>
      <stop offset="1" stop-color="#2fb3c6"/>
    </linearGradient>
  </defs>
  <rect x="20" y="20" width="344" height="344" rx="76" ry="76" fill="url(#tile)"/>
  <rect x="66" y="86" width="235" height="185" rx="22" ry="22" fill="#000000" fill-opacity="0.25"/>
  <rect x="60" y="76" width="235" height="185" rx="22" ry="22" fill="#ffffff"/>
  <rect x="78" y="94" width="199" height="149" fill="#cdeeff"/>
  <circle cx="232" cy="134" r="22" fill="#ffd23f"/>
  <polygon points="78,242 78,196 128,156 176,200 206,180 276,226 276,242" fill="#46b05a"/>
  <polygon points="78,242 78,222 150,190 220,242" fill="#2e8b57"/>
  <circle cx="288" cy="292" r="68" fill="#000000" fill-opacity="0.25"/>
  <circle cx="282" cy="284" r="68" fill="#f7812a" stroke="#ffffff" stroke-width="12"/>
  <g fill="#ffffff">
    <rect x="240" y="256" width="61" height="17"/>
    <polygon points="298,236 334,264 298,292"/>
    <rect x="264" y="296" width="61" height="17"/>
    <polygon points="266,276 230,304 266,332"/>
  </g>
</svg>
SVG

# The Windows icon holds the one 96 x 96 image, 32 bits per pixel.
im pixmuter.png -define icon:auto-resize=96 windows/pixmuter.ico

# The logo: 360 x 90 with an 8-bit palette. The About window shows only its first 354
# columns, so nothing that matters lies in the last six.
im -size 360x90 -define gradient:angle=90 gradient:'#1d4f9c-#2fb3c6' \
  \( "$tmp/icon-big.png" -filter Lanczos -resize 72x72 \) -geometry +12+9 -compose Over -composite \
  -font "$font" -pointsize 40 -fill '#00000050' -annotate +99+55 'Pixmuter' \
  -fill white -annotate +97+53 'Pixmuter' \
  -font "$font_light" -pointsize 13 -fill '#e6f6ff' -annotate +99+75 'drop images, get them converted' \
  -alpha off -dither None -colors 256 \
  -define png:bit-depth=8 -define png:color-type=3 $plain PNG8:logo.png

echo "made pixmuter.png, icons/*/pixmuter.png, icons/scalable/pixmuter.svg, windows/pixmuter.ico and logo.png"
