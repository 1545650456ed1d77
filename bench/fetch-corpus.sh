#!/usr/bin/env bash
# Rebuilds the benchmark corpus from two Debian packages, without installing them:
#   bench/work/corpus/jpg/    12 photos of 4.5-16 MP and 8 of 2.3-4.9 MP (JPEG, as shipped)
#   bench/work/corpus/alpha/  3 PNGs with real transparency (as shipped)
#   bench/work/corpus/{png,bmp,tiff,wmp}/  the 20 photos re-encoded, made once and cached
# The derived files are made by ImageMagick 6 (convert-im6.q16: PNG, BMP, TIFF) and, for
# JPEG XR, by jxrlib's JxrEncApp from ImageMagick's BMP; SHA256SUMS guards the cache.
set -euo pipefail

bench="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
work="$bench/work"
corpus="$work/corpus"
mkdir -p "$work/debs" "$corpus"

packages=(lomiri-wallpapers-16.04 mate-backgrounds)

# Photos, not renders or textures (Elephants_* are renders, analogpattern a texture,
# Picture_0B (4.48 MP) and Wood (4.92 MP) sit just outside both bands).
large=(
  usr/share/backgrounds/Wine_by_Jakkub_Mede.jpg
  usr/share/backgrounds/greentock_by_Peter_Nerlich.jpg
  usr/share/backgrounds/seeding_by_Clements_Engelhardt.jpg
  usr/share/backgrounds/aitzgorri_by_Aitzol_Berasategi.jpg
  usr/share/backgrounds/Dragonfly_by_Bolly.jpg
  usr/share/backgrounds/friends_by_Aitzol_Berasategi.jpg
  usr/share/backgrounds/sunset_by_Aitzol_Berasategi.jpg
  usr/share/backgrounds/free_by_Peter_Nerlich.jpg
  usr/share/backgrounds/picosdeeuropa_by_Aitzol_Berasategi.jpg
  usr/share/backgrounds/umang_by_Abhishek_Mudgal.jpg
  usr/share/backgrounds/life_by_Aitzol_Berasategi.jpg
  usr/share/backgrounds/Bridge_by_Sander_Klootwijk.jpg
)
small=(
  usr/share/backgrounds/mate/nature/Blinds.jpg
  usr/share/backgrounds/mate/nature/RainDrops.jpg
  usr/share/backgrounds/mate/nature/Storm.jpg
  usr/share/backgrounds/mate/nature/Aqua.jpg
  usr/share/backgrounds/mate/nature/Garden.jpg
  usr/share/backgrounds/mate/nature/YellowFlower.jpg
  usr/share/backgrounds/mate/nature/LadyBird.jpg
  usr/share/backgrounds/mate/nature/TwoWings.jpg
)
alpha=(
  usr/share/backgrounds/mate/abstract/Gulp.png
  usr/share/backgrounds/mate/abstract/Arc-Colors-Transparent-Wallpaper.png
  usr/share/backgrounds/mate/abstract/Waves.png
)

IM=convert-im6.q16
ID=identify-im6.q16
for tool in "$IM" "$ID" JxrEncApp sha256sum dpkg apt-get; do
  command -v "$tool" >/dev/null || { echo "fetch-corpus: $tool is missing (run bench/install-peers.sh)" >&2; exit 1; }
done

# 1. The packages (kept in bench/work/debs; apt-get download needs no root).
for p in "${packages[@]}"; do
  if ! ls "$work/debs/${p}"_*.deb >/dev/null 2>&1; then
    (cd "$work/debs" && apt-get download "$p" 2>/dev/null) || {
      [ "$(id -u)" -eq 0 ] && apt-get update -qq && (cd "$work/debs" && apt-get download "$p")
    }
  fi
done
if [ ! -f "$work/extract/.done" ]; then
  rm -rf "$work/extract"
  mkdir -p "$work/extract"
  for d in "$work"/debs/*.deb; do dpkg -x "$d" "$work/extract"; done
  touch "$work/extract/.done"
fi

# 2. The selection, checked against its size bands and for real alpha.
sums="$corpus/SHA256SUMS"
if [ -f "$sums" ] && (cd "$corpus" && sha256sum --quiet -c SHA256SUMS >/dev/null 2>&1); then
  echo "corpus: cached, checksums verified ($(wc -l <"$sums") files)"
  exit 0
fi
echo "corpus: building in $corpus"
rm -rf "$corpus"/{jpg,alpha,png,bmp,tiff,wmp} "$sums"
mkdir -p "$corpus"/{jpg,alpha,png,bmp,tiff,wmp}

mp() { "$ID" -format '%w %h' "$1" | awk '{ print $1 * $2 / 1e6 }'; }
band() {  # file lo hi
  local m; m="$(mp "$1")"
  awk -v m="$m" -v lo="$2" -v hi="$3" 'BEGIN { exit !(m >= lo && m <= hi) }' ||
    { echo "fetch-corpus: $1 is $m MP, outside $2-$3" >&2; exit 1; }
}
for f in "${large[@]}"; do band "$work/extract/$f" 4.5 16; cp "$work/extract/$f" "$corpus/jpg/"; done
for f in "${small[@]}"; do band "$work/extract/$f" 2.3 4.9; cp "$work/extract/$f" "$corpus/jpg/"; done
for f in "${alpha[@]}"; do
  src="$work/extract/$f"
  # Real transparency: an alpha channel whose minimum is below fully opaque.
  amin="$("$ID" -format '%[channels] %[fx:minima.a]' "$src")"
  case "$amin" in
    *a\ 1) echo "fetch-corpus: $f has no transparent pixel ($amin)" >&2; exit 1 ;;
    *a\ *) ;;
    *) echo "fetch-corpus: $f has no alpha channel ($amin)" >&2; exit 1 ;;
  esac
  cp "$src" "$corpus/alpha/"
done

# 3. Derived inputs, each made once by one named tool.
# -compress is explicit: ImageMagick would otherwise carry the JPEG compression into TIFF.
for src in "$corpus"/jpg/*.jpg; do
  b="$(basename "$src" .jpg)"
  "$IM" "$src" "$corpus/png/$b.png"
  "$IM" "$src" -type TrueColor "BMP3:$corpus/bmp/$b.bmp"
  "$IM" "$src" -compress LZW "$corpus/tiff/$b.tif"
  JxrEncApp -i "$corpus/bmp/$b.bmp" -o "$corpus/wmp/$b.jxr" -q 0.9 >/dev/null
done

{
  echo "# made $(date -u +%F) by $("$IM" -version | head -1 | sed 's/^Version: //') and JxrEncApp (libjxr-tools $(dpkg-query -W -f='${Version}' libjxr-tools))"
} >"$corpus/PROVENANCE"
(cd "$corpus" && find jpg alpha png bmp tiff wmp -type f | sort | xargs sha256sum >SHA256SUMS)
echo "corpus: $(wc -l <"$sums") files, $(du -sh "$corpus" | cut -f1)"
