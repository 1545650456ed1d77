#!/usr/bin/env bash
# Converts the same files with two builds of pixmuter-cli and compares every result byte for
# byte: a change made for speed must leave every result as it was.
#   bash bench/same-results.sh BEFORE-CLI AFTER-CLI [FILE...]
# Without files: some of each kind in the bench corpus (bench/fetch-corpus.sh makes it): a
# 13 MP photo (its frame above glibc's mmap threshold), smaller photos as JPEG, PNG, BMP,
# TIFF and JPEG XR, transparent PNGs, grey, CMYK, 16-bit and small pictures, each to every
# format the CLI writes, with 1 and 2 workers, and again with --quality 75 --fit 1000 --strip.
# Prints one line per difference and ends non-zero on any; "same: N results" otherwise.
set -euo pipefail

[ $# -ge 2 ] || { echo "usage: $0 BEFORE-CLI AFTER-CLI [FILE...]" >&2; exit 2; }
before="$1" after="$2"
shift 2
bench="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
corpus="$bench/work/corpus"
files=("$@")
if [ ${#files[@]} -eq 0 ]; then
  for f in "$corpus"/jpg/{Dragonfly_by_Bolly,Blinds,Storm}.jpg "$corpus"/png/Garden.png "$corpus"/bmp/LadyBird.bmp \
           "$corpus"/tiff/TwoWings.tif "$corpus"/wmp/Aqua.jxr "$corpus"/alpha/Gulp.png \
           "$corpus"/varied/{ColdRipple-thumb,Kite-thumb,Kite-thumb-cmyk,Grey,Path-portrait}.jpg \
           "$corpus"/varied/{MilkyWay-thumb,spacefun-earth,emblem-debian-64,Grey-16bit}.png \
           "$corpus"/photos/jpg/{drop,fog}.jpg "$corpus"/photos/png/{Valendas,cloud}.png; do
    [ -f "$f" ] && files+=("$f")
  done
fi
[ ${#files[@]} -gt 0 ] || { echo "same-results: no files (run bench/fetch-corpus.sh)" >&2; exit 2; }
formats=(Jpg Png Bmp Gif Tiff Ico Wmp Webp Avif Jxl)

scratch="$(mktemp -d "${TMPDIR:-/tmp}/same-results.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT

# Each build converts hard links (or copies) of the sources in a folder of its own, as a drop.
convert() {  # cli dir format jobs extra-args...
  local cli="$1" dir="$2" format="$3" jobs="$4"
  shift 4
  rm -rf "$dir"
  mkdir -p "$dir"
  local i=0 f links=()
  for f in "${files[@]}"; do
    i=$((i + 1))
    local name="$i-$(basename "$f")"
    ln "$f" "$dir/$name" 2>/dev/null || cp "$f" "$dir/$name"
    links+=("$dir/$name")
  done
  "$cli" --jobs "$jobs" --to "$format" "$@" "${links[@]}" >"$dir.status" 2>&1 || true
}

differ=0 compared=0
check() {  # label extra-args...
  local label="$1" format jobs
  shift
  for format in "${formats[@]}"; do
    for jobs in 1 2; do
      convert "$before" "$scratch/before" "$format" "$jobs" "$@"
      convert "$after" "$scratch/after" "$format" "$jobs" "$@"
      local a b name
      for a in "$scratch"/before/*_Q*; do
        [ -e "$a" ] || continue
        name="$(basename "$a")"
        b="$scratch/after/$name"
        compared=$((compared + 1))
        if [ ! -f "$b" ]; then
          echo "differ: $label $format -j$jobs $name: no result from $after"; differ=$((differ + 1))
        elif ! cmp -s "$a" "$b"; then
          echo "differ: $label $format -j$jobs $name"; differ=$((differ + 1))
        fi
      done
      for b in "$scratch"/after/*_Q*; do
        [ -e "$b" ] || continue
        [ -f "$scratch/before/$(basename "$b")" ] ||
          { echo "differ: $label $format -j$jobs $(basename "$b"): only from $after"; differ=$((differ + 1)); }
      done
      # The rows' outcomes too (ok, or the same failure), without the folders' names.
      if ! diff -q <(sed "s#$scratch/before/##g" "$scratch/before.status" | sort) \
                   <(sed "s#$scratch/after/##g" "$scratch/after.status" | sort) >/dev/null; then
        echo "differ: $label $format -j$jobs: the rows' outcomes"; differ=$((differ + 1))
      fi
    done
  done
}

check default
check options --quality 75 --fit 1000 --strip
if [ "$differ" -gt 0 ]; then
  echo "same-results: $differ of $compared results differ" >&2
  exit 1
fi
echo "same: $compared results"
