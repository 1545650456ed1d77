#!/usr/bin/env bash
# Rebuilds the benchmark corpus from two Debian packages, without installing them:
#   bench/work/corpus/jpg/    12 photos of 4.5-16 MP and 8 of 2.3-4.9 MP (JPEG, as shipped)
#   bench/work/corpus/alpha/  3 PNGs with real transparency (as shipped)
#   bench/work/corpus/{png,bmp,tiff,wmp}/  the 20 photos re-encoded, made once and cached
# The derived files are made by ImageMagick 6 (convert-im6.q16: PNG, BMP, TIFF) and, for
# JPEG XR, by jxrlib's JxrEncApp from ImageMagick's BMP; SHA256SUMS guards the cache.
# A second, varied set from three more packages (fetch_varied below) goes to
#   bench/work/corpus/varied/  15 JPEGs and PNGs: a 20 MP photo, portrait, greyscale, CMYK,
#                              16-bit, and pictures of 64-640 px, with their own SHA256SUMS
#                              and a PROVENANCE naming each file's package and licence.
# A third set, photographs from one more package the rows were never tuned on (photos_corpus):
#   bench/work/corpus/photos/{jpg,png}/  9 photos of 2.5-6 MP, each as JPEG and as PNG
set -euo pipefail

bench="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
work="$bench/work"
corpus="$work/corpus"
mkdir -p "$work/debs" "$corpus"

packages=(lomiri-wallpapers-16.04 mate-backgrounds)
varied_packages=(lomiri-wallpapers-20.04 plasma-workspace-wallpapers desktop-base)
photo_packages=(lxqt-themes)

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
for tool in "$IM" "$ID" JxrEncApp jpegtran sha256sum dpkg apt-get; do
  command -v "$tool" >/dev/null || { echo "fetch-corpus: $tool is missing (run bench/install-peers.sh)" >&2; exit 1; }
done

# 1. The packages (kept in bench/work/debs; apt-get download needs no root).
for p in "${packages[@]}" "${varied_packages[@]}" "${photo_packages[@]}"; do
  if ! ls "$work/debs/${p}"_*.deb >/dev/null 2>&1; then
    (cd "$work/debs" && apt-get download "$p" 2>/dev/null) || {
      [ "$(id -u)" -eq 0 ] && apt-get update -qq && (cd "$work/debs" && apt-get download "$p")
    }
  fi
done
if [ ! -f "$work/extract/.done" ]; then
  rm -rf "$work/extract"
  mkdir -p "$work/extract"
  for p in "${packages[@]}"; do dpkg -x "$(ls "$work/debs/${p}"_*.deb | head -1)" "$work/extract"; done
  touch "$work/extract/.done"
fi

# The first set: the photos the rows have been measured on from the start.
main_corpus() {
  # 2. The selection, checked against its size bands and for real alpha.
  sums="$corpus/SHA256SUMS"
  if [ -f "$sums" ] && (cd "$corpus" && sha256sum --quiet -c SHA256SUMS >/dev/null 2>&1); then
    echo "corpus: cached, checksums verified ($(wc -l <"$sums") files)"
    return 0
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
}

# The varied set: what the first set lacks. Each line: name in varied/ | package | path in the
# package | sha256 of that packaged file (pinned: a changed package fails here, not later in a
# table) | licence | author | how the file is made from it.
# The only photo of 12 MP or more in Debian's wallpaper packages is Kleiber (20 MP); no package
# ships a portrait photo, a CMYK JPEG or a 16-bit PNG, so those are derived from packaged photos.
# Decoded, the set is about 130 MB: the whole row runs in minutes, not tens of them.
varied=(
  "Kleiber_by_Lukas_Baubkus.jpg|lomiri-wallpapers-20.04|usr/share/backgrounds/Kleiber_by_Lukas_Baubkus.jpg|6572410c09f4492c74ccadde133565a14c0161617d5917d4c820c66d65a44ba7|CC-BY-SA-3.0|Lukas Baubkus|as shipped"
  "OneStandsOut.jpg|plasma-workspace-wallpapers|usr/share/wallpapers/OneStandsOut/contents/images/2560x1600.jpg|cb507baf1dafdcae362264f3aba9483ed4be5f6c9fdd770f0ec0920c6d9e80fd|LGPL-3 (the wallpaper's metadata.json)|Risto Saukonpää|as shipped"
  "Grey.jpg|plasma-workspace-wallpapers|usr/share/wallpapers/Grey/contents/images/2560x1600.jpg|88c31d8944b7e6935d1b9a296654c692f0772cb512491713eb30a972a604c0ed|LGPL-3 (the wallpaper's metadata.json)|Sigi Sagi|as shipped"
  "ColdRipple-thumb.jpg|plasma-workspace-wallpapers|usr/share/wallpapers/ColdRipple/contents/screenshot.jpg|f7b0bac8c7a2baa6928fd0d267db05ffb1d88820bf33e4af23f26c847b81386f|LGPL-3 (the wallpaper's metadata.json)|Risto Saukonpää|as shipped"
  "Honeywave-portrait.jpg|plasma-workspace-wallpapers|usr/share/wallpapers/Honeywave/contents/images/1080x1920.jpg|c938edd7e94d7cc5a0bb2278878351b52e135036909ddc9e4ca5ff755dd10d49|CC-BY-SA-4.0 (the wallpaper's metadata.json)|Ken Vermette|as shipped"
  "Kite-thumb.jpg|plasma-workspace-wallpapers|usr/share/wallpapers/Kite/contents/screenshot.jpg|3f16685112f5855340a351118e495ddea9b020aeaf7986947b9b3f34474305b3|LGPL-3 (the wallpaper's metadata.json)|Risto Saukonpää|as shipped"
  "Path-portrait.jpg|plasma-workspace-wallpapers|usr/share/wallpapers/Path/contents/images/2560x1600.jpg|7477457d7f17b736259f1b021864778ad4ba802cf3214e6728181ff29126bba8|LGPL-3 (the wallpaper's metadata.json)|Risto Saukonpää|jpegtran -copy all -perfect -rotate 90 (lossless)"
  "EveningGlow-cmyk.jpg|plasma-workspace-wallpapers|usr/share/wallpapers/EveningGlow/contents/images/2560x1600.jpg|586682dcb362b9f620068f10138f87d0d3649939aef238adc5807cb951976a7a|LGPL-3 (the wallpaper's metadata.json)|Ian Hex|cmyk"
  "Kite-thumb-cmyk.jpg|plasma-workspace-wallpapers|usr/share/wallpapers/Kite/contents/screenshot.jpg|3f16685112f5855340a351118e495ddea9b020aeaf7986947b9b3f34474305b3|LGPL-3 (the wallpaper's metadata.json)|Risto Saukonpää|cmyk"
  "MilkyWay-portrait.png|plasma-workspace-wallpapers|usr/share/wallpapers/MilkyWay/contents/images/1080x1920.png|bccfdb78f772cf60f986275570bc52e6750186055b208c56dbbc7329698b0b14|CC-BY-SA-4.0 (the wallpaper's metadata.json)|ruvkr|as shipped"
  "MilkyWay-thumb.png|plasma-workspace-wallpapers|usr/share/wallpapers/MilkyWay/contents/screenshot.png|a4aee471ae52c3d6633f1ddb50d0552d5ef39d13b5b07665709d3c78c596dd42|CC-BY-SA-4.0 (the wallpaper's metadata.json)|ruvkr|as shipped"
  "spacefun-earth.png|desktop-base|usr/share/plymouth/themes/spacefun/earth0.png|a3b2d6080238c1ffa415d0864c53f80d2a58c3b482c64ac74e12dcf033efe7c7|GPL-2 (package copyright, spacefun-theme/*)|Valessio Brito|as shipped"
  "emblem-debian-64.png|desktop-base|usr/share/icons/hicolor/64x64/emblems/emblem-debian.png|718517e930c92f6135123e5be1f7770ced464216dad0dab6b836d267cea54d61|GPL-2+ (package copyright, Files: *)|desktop-base authors|as shipped"
  "DarkestHour-16bit.png|plasma-workspace-wallpapers|usr/share/wallpapers/DarkestHour/contents/images/2560x1600.jpg|8e3703fae3a3c217b1fc2b399b706cd3720584268d071ba153e4809daa55f1ce|LGPL-3 (the wallpaper's metadata.json)|Risto Saukonpää|16bit 1920x1200"
  "Grey-16bit.png|plasma-workspace-wallpapers|usr/share/wallpapers/Grey/contents/images/2560x1600.jpg|88c31d8944b7e6935d1b9a296654c692f0772cb512491713eb30a972a604c0ed|LGPL-3 (the wallpaper's metadata.json)|Sigi Sagi|16bit 1280x800"
)
# What each file must be once made (identify: width x height, colour space, depth, channels).
declare -A varied_expect=(
  [Kleiber_by_Lukas_Baubkus.jpg]="6028x3391 sRGB 8 srgb"   [OneStandsOut.jpg]="2560x1600 sRGB 8 srgb"
  [Grey.jpg]="2560x1600 Gray 8 gray"                        [ColdRipple-thumb.jpg]="400x250 Gray 8 gray"
  [Honeywave-portrait.jpg]="1080x1920 sRGB 8 srgb"          [Kite-thumb.jpg]="400x250 sRGB 8 srgb"
  [Path-portrait.jpg]="1600x2560 sRGB 8 srgb"               [EveningGlow-cmyk.jpg]="2560x1600 CMYK 8 cmyk"
  [Kite-thumb-cmyk.jpg]="400x250 CMYK 8 cmyk"               [MilkyWay-portrait.png]="1080x1920 sRGB 8 srgb"
  [MilkyWay-thumb.png]="400x225 sRGB 8 srgb"                [spacefun-earth.png]="200x184 sRGB 8 srgba"  
  [emblem-debian-64.png]="64x64 sRGB 8 srgba"               [DarkestHour-16bit.png]="1920x1200 sRGB 16 srgb"
  [Grey-16bit.png]="1280x800 Gray 16 gray"
)

varied_corpus() {
  local dir="$corpus/varied" vsums="$corpus/varied/SHA256SUMS"
  # The cache counts only if it was made from the list above as it stands now.
  local recipe
  recipe="$({ printf '%s\n' "${varied[@]}"; for k in "${!varied_expect[@]}"; do echo "$k=${varied_expect[$k]}"; done | sort; } |
            sha256sum | cut -d' ' -f1)"
  if [ -f "$vsums" ] && [ "$(cat "$dir/RECIPE" 2>/dev/null)" = "$recipe" ] &&
     (cd "$dir" && sha256sum --quiet -c SHA256SUMS >/dev/null 2>&1); then
    echo "corpus (varied): cached, checksums verified ($(wc -l <"$vsums") files)"
    return 0
  fi
  echo "corpus (varied): building in $dir"
  rm -rf "$dir" "$work/extract-varied"
  mkdir -p "$dir/licences"
  local p deb
  for p in "${varied_packages[@]}"; do
    deb="$(ls "$work/debs/${p}"_*.deb | head -1)"
    mkdir -p "$work/extract-varied/$p"
    dpkg -x "$deb" "$work/extract-varied/$p"
    cp "$work/extract-varied/$p/usr/share/doc/$p/copyright" "$dir/licences/$p.copyright"
  done
  # Written into PNGs, ImageMagick's date chunks would change the file on every build.
  local png_fixed=(-define png:exclude-chunk=date,time)
  local line name pkg path sum licence author how src out got
  {
    echo "# The varied benchmark set, made $(date -u +%F) by bench/fetch-corpus.sh with"
    echo "# $("$IM" -version | head -1 | sed 's/^Version: //') and jpegtran (libjpeg-turbo-progs $(dpkg-query -W -f='${Version}' libjpeg-turbo-progs))."
    echo "# The packages' copyright files are in licences/."
    echo "# file | package (version) | packaged file | licence | author | made | width x height, colour space, depth, channels"
  } >"$dir/PROVENANCE"
  for line in "${varied[@]}"; do
    IFS='|' read -r name pkg path sum licence author how <<<"$line"
    src="$work/extract-varied/$pkg/$path"
    out="$dir/$name"
    got="$(sha256sum "$src" | cut -d' ' -f1)"
    [ "$got" = "$sum" ] || { echo "fetch-corpus: $pkg's $path changed (sha256 $got, pinned $sum)" >&2; exit 1; }
    case "$how" in
      "as shipped") cp "$src" "$out" ;;
      jpegtran*) jpegtran -copy all -perfect -rotate 90 -outfile "$out" "$src" ;;
      # The Adobe-style inverted CMYK that ImageMagick (and print workflows) write; no
      # profile, so every reader falls back to the same naive conversion.
      cmyk) "$IM" "$src" -strip -colorspace CMYK -quality 90 "$out"; how="ImageMagick: -strip -colorspace CMYK -quality 90" ;;
      # Resampled in 16-bit arithmetic, so the low bytes carry real detail, not a copy of the high.
      16bit*) "$IM" "$src" -strip -resize "${how#16bit }" -depth 16 "${png_fixed[@]}" "$out"
              how="ImageMagick: -strip -resize ${how#16bit } -depth 16 (PNG)" ;;
      *) echo "fetch-corpus: unknown recipe '$how'" >&2; exit 1 ;;
    esac
    got="$("$ID" -format '%wx%h %[colorspace] %[depth] %[channels]' "$out")"
    [ "$got" = "${varied_expect[$name]}" ] ||
      { echo "fetch-corpus: $name is '$got', expected '${varied_expect[$name]}'" >&2; exit 1; }
    echo "$name | $pkg ($(dpkg-deb -f "$(ls "$work/debs/${pkg}"_*.deb | head -1)" Version)) | /$path | $licence | $author | $how | $got" >>"$dir/PROVENANCE"
  done
  (cd "$dir" && find . -maxdepth 1 -type f \( -name '*.jpg' -o -name '*.png' \) -printf '%f\n' | sort | xargs sha256sum >SHA256SUMS)
  echo "$recipe" >"$dir/RECIPE"
  echo "corpus (varied): $(wc -l <"$vsums") files, $(du -sh --exclude=licences "$dir" | cut -f1)"
}

# The third set: the photographs of lxqt-themes (1.2.0-1, LGPL-2.1+ by its copyright file's
# "Files: *"), 2 shipped as JPEG and 7 as PNG (Valendas with an opaque alpha channel). Each
# goes into jpg/ and png/: as shipped, and the other form made once by ImageMagick (JPEG at
# quality 92, 4:2:0, as a camera or an editor would save it; PNG at its defaults, without
# date chunks). Pinned by SHA-256 like the varied set.
photos=(
  "Valendas|usr/share/lxqt/wallpapers/Valendas.png|f2d275c51d116942cea8e7d80d30c7d3c130349a0695caf2aa235f926ae15759"
  "after-the-rain|usr/share/lxqt/wallpapers/after-the-rain.jpg|e6cb8b3e09b904cc493ff17fddcd564d4e46a1761d05adf972c285a1fd878234"
  "appleflower|usr/share/lxqt/wallpapers/appleflower.png|bae8a8eb8274b29509f1cbbfe250081331c5704a1fea25d5052166a0451e67f3"
  "beam|usr/share/lxqt/wallpapers/beam.png|3d199194b048cb793c0ad558337cda3e16f14cd054168d1d813620e24a0a5659"
  "butterfly|usr/share/lxqt/wallpapers/butterfly.png|13175434d99075e075de7321942e66169e3c99ac9416024dcf4123bd3b38749c"
  "cloud|usr/share/lxqt/wallpapers/cloud.png|522dbf79dfaff751cf8ef2f337c9d196a231fa096bc38806a76ce048b8c7b5a2"
  "drop|usr/share/lxqt/wallpapers/drop.png|3b726aea9a6f8af36431c6f1974f982f7f4c5a4443499500bda31be27e4ffde8"
  "flowers|usr/share/lxqt/wallpapers/flowers.png|3a935d8be4d6c9784f9079ff2814acd2de2c8406e9fe584be03e90264f37c371"
  "fog|usr/share/lxqt/wallpapers/fog.jpg|a8235344ee6b5ab1b6de3ccef731bcc0e6509cf33ce832db87eae1eb75987083"
)

photos_corpus() {
  local dir="$corpus/photos" recipe
  recipe="$(printf '%s\n' "${photos[@]}" | sha256sum | cut -d' ' -f1)"
  if [ -f "$dir/SHA256SUMS" ] && [ "$(cat "$dir/RECIPE" 2>/dev/null)" = "$recipe" ] &&
     (cd "$dir" && sha256sum --quiet -c SHA256SUMS >/dev/null 2>&1); then
    echo "corpus (photos): cached, checksums verified ($(wc -l <"$dir/SHA256SUMS") files)"
    return 0
  fi
  echo "corpus (photos): building in $dir"
  rm -rf "$dir" "$work/extract-photos"
  mkdir -p "$dir"/{jpg,png,licences} "$work/extract-photos"
  local p deb line name path sum src got
  for p in "${photo_packages[@]}"; do
    deb="$(ls "$work/debs/${p}"_*.deb | head -1)"
    dpkg -x "$deb" "$work/extract-photos"
    cp "$work/extract-photos/usr/share/doc/$p/copyright" "$dir/licences/$p.copyright"
  done
  echo "# made $(date -u +%F) by bench/fetch-corpus.sh from lxqt-themes ($(dpkg-deb -f "$(ls "$work/debs/lxqt-themes"_*.deb | head -1)" Version)), LGPL-2.1+; the other form by $("$IM" -version | head -1 | sed 's/^Version: //')" >"$dir/PROVENANCE"
  for line in "${photos[@]}"; do
    IFS='|' read -r name path sum <<<"$line"
    src="$work/extract-photos/$path"
    got="$(sha256sum "$src" | cut -d' ' -f1)"
    [ "$got" = "$sum" ] || { echo "fetch-corpus: lxqt-themes' $path changed (sha256 $got, pinned $sum)" >&2; exit 1; }
    case "$path" in
      *.jpg) cp "$src" "$dir/jpg/$name.jpg"
             "$IM" "$src" -define png:exclude-chunk=date,time "$dir/png/$name.png" ;;
      *.png) cp "$src" "$dir/png/$name.png"
             "$IM" "$src" -alpha off -quality 92 -sampling-factor 2x2 "$dir/jpg/$name.jpg" ;;
    esac
    echo "$name | /$path | $("$ID" -format '%wx%h' "$src")" >>"$dir/PROVENANCE"
  done
  (cd "$dir" && find jpg png -type f | sort | xargs sha256sum >SHA256SUMS)
  echo "$recipe" >"$dir/RECIPE"
  echo "corpus (photos): $(wc -l <"$dir/SHA256SUMS") files, $(du -sh --exclude=licences "$dir" | cut -f1)"
}

main_corpus
varied_corpus
photos_corpus
