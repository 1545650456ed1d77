#!/usr/bin/env bash
# The whole benchmark in one command (run as root on Debian 12, from anywhere):
#   bash bench/run.sh            full run: 3 rounds, tables in bench/work/results/report.md
#   bash bench/run.sh --quick    3 files per conversion, 1 round: checks that everything works
#   BENCH_COMMIT=HEAD bash bench/run.sh   measures that commit, not the edits in the checkout
# Extra arguments go to bench.py (e.g. --rounds 5, --only jpg2png,png2jpg), except these two:
#   --iso-rounds N     rounds of the isolation phase (default 5; 0 skips the phase)
#   --iso-minutes M    its time budget: past it, the slowest rows get fewer rounds (default 25)
# Set BENCH_PUBLISH=1 to copy the plot to docs/benchmark-plot.png.
set -euo pipefail

iso_rounds=5
iso_minutes=25
args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --iso-rounds) iso_rounds="$2"; shift 2 ;;
    --iso-rounds=*) iso_rounds="${1#*=}"; shift ;;
    --iso-minutes) iso_minutes="$2"; shift 2 ;;
    --iso-minutes=*) iso_minutes="${1#*=}"; shift ;;
    *) args+=("$1"); shift ;;
  esac
done
set -- ${args[@]+"${args[@]}"}

bench="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(dirname "$bench")"
work="$bench/work"
results="$work/results"
py=/usr/bin/python3

echo "== peers and tools"
bash "$bench/install-peers.sh"
echo "== corpus"
bash "$bench/fetch-corpus.sh"

# BENCH_COMMIT=<rev> measures that commit exactly (exported with git archive), not the
# checkout with whatever is being edited in it.
src="$repo"
if [ -n "${BENCH_COMMIT:-}" ]; then
  BENCH_COMMIT="$(git -C "$repo" rev-parse --short "$BENCH_COMMIT")"  # resolved once: HEAD moves
  src="$work/src-$BENCH_COMMIT"
  if [ ! -d "$src" ]; then
    mkdir -p "$src.tmp" && git -C "$repo" archive "$BENCH_COMMIT" | tar -x -C "$src.tmp" && mv "$src.tmp" "$src"
  fi
fi
echo "== build (Release) from $src"
if [ -f "$repo/build-bench/CMakeCache.txt" ] &&
   ! grep -qx "CMAKE_HOME_DIRECTORY:INTERNAL=$src" "$repo/build-bench/CMakeCache.txt"; then
  rm -rf "$repo/build-bench" "$work/build"
fi
cmake -S "$src" -B "$repo/build-bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPIXMUTER_GUI=OFF -DPIXMUTER_TESTS=OFF >/dev/null
cmake --build "$repo/build-bench" --target pixmuter-cli -j2
# The same CLI converting in its own threads, without worker processes: bench.py runs it
# beside pixmuter on the Pixmuter rows, so the report shows what the isolation costs.
if [ -f "$repo/build-bench-inprocess/CMakeCache.txt" ] &&
   ! grep -qx "CMAKE_HOME_DIRECTORY:INTERNAL=$src" "$repo/build-bench-inprocess/CMakeCache.txt"; then
  rm -rf "$repo/build-bench-inprocess"
fi
if grep -q PIXMUTER_WORKERS "$src/CMakeLists.txt"; then
  cmake -S "$src" -B "$repo/build-bench-inprocess" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPIXMUTER_GUI=OFF \
    -DPIXMUTER_TESTS=OFF -DPIXMUTER_WORKERS=OFF >/dev/null
  cmake --build "$repo/build-bench-inprocess" --target pixmuter-cli -j2
else
  rm -rf "$repo/build-bench-inprocess"  # a commit from before the switch: nothing to compare
fi
cmake -S "$bench" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPIXMUTER_BUILD_DIR="$repo/build-bench" \
  -DPIXMUTER_SOURCE_DIR="$src" >/dev/null
cmake --build "$work/build" -j2

# The peers and the limit harness get Pixmuter's own lossless and JPEG XR settings.
setting() {  # file regex default
  local v
  v="$(grep -ohE "$2" "$src/$1" 2>/dev/null | grep -oE '[0-9.]+f?$' | tr -d f | head -1 || true)"
  echo "${v:-$3}"
}
png_level="${BENCH_PNG_LEVEL:-$(setting imaging/codecs/png_write.cpp 'kLevel = [0-9]+' 5)}"
tiff_level="${BENCH_TIFF_LEVEL:-$(setting imaging/codecs/tiff_write.cpp 'kDeflateLevel = [0-9]+' 1)}"
gif_speed="${BENCH_GIF_SPEED:-$(setting imaging/codecs/gif.cpp 'kQuantizeSpeed = [0-9]+' 4)}"
# The JPEG XR module quantises as JxrEncApp does for quality 0.9.
export BENCH_JXR_QUALITY="${BENCH_JXR_QUALITY:-0.9}"
echo "Pixmuter's settings: PNG deflate level $png_level, TIFF deflate level $tiff_level, GIF quantiser speed $gif_speed, JPEG XR quality $BENCH_JXR_QUALITY"

mkdir -p "$results"
rm -f "$results"/{runs,isolation,limit,overhead,memory,model,window,window-folder}.json "$results/plot.png"
{
  echo "start: $(date -u '+%F %T UTC') $(uptime | sed 's/.*load/load/')"
  echo "Pixmuter $(git -C "$repo" rev-parse --short "${BENCH_COMMIT:-HEAD}" 2>/dev/null || echo '?')$([ -z "${BENCH_COMMIT:-}" ] && ! git -C "$repo" diff --quiet HEAD -- imaging app cli 2>/dev/null && echo ' with uncommitted changes'); PNG deflate level $png_level, TIFF deflate level $tiff_level, GIF quantiser speed $gif_speed, JPEG XR quality $BENCH_JXR_QUALITY"
} >"$results/load.txt"

echo "== peers against Pixmuter"
"$py" "$bench/bench.py" --phase peers "$@"

# What the worker processes cost, apart from the peers: only the two builds, back to back, the
# order alternating each round. Its estimate (from the peers phase's times) is printed first.
if [ "$iso_rounds" -gt 0 ] && [ -x "$repo/build-bench-inprocess/pixmuter-cli" ]; then
  echo "== isolation: pixmuter-cli with workers against its in-process build"
  "$py" "$bench/bench.py" --phase isolation "$@" --rounds "$iso_rounds" --budget-min "$iso_minutes" \
    --estimate-from "$results/runs.json" --out "$results/isolation.json"
fi

echo "== the limit: raw codec libraries"
# On the 8 smaller photos (and the transparent PNGs), 3 times each, the least counting;
# pixmuter-cli --jobs 1 is timed by the harness on the same files.
"$py" "$bench/bench.py" --phase lists --small "$@" >/dev/null
mkdir -p "$work/tmp-limit"
"$work/build/codec-limit" --lists "$results/lists" --tmp "$work/tmp-limit" --cli "$repo/build-bench/pixmuter-cli" \
  --reps 3 --png-level "$png_level" \
  --tiff-level "$tiff_level" --gif-speed "$gif_speed" \
  --benchmark_out="$results/limit.json" --benchmark_out_format=json

echo "== the overhead in counts: pixmuter-cli against the least converter, per file"
# Instructions, page faults and system calls, which the load does not move; the same lists.
"$py" "$bench/overhead.py" --lists "$results/lists" --limit "$work/build/codec-limit" \
  --cli "$repo/build-bench/pixmuter-cli" --png-level "$png_level" --tiff-level "$tiff_level" \
  --gif-speed "$gif_speed" --out "$results/overhead.json"

echo "== memory per worker"
"$py" "$bench/bench.py" --phase memory "$@"

echo "== the window: a 10,000-file drop"
tiny="$work/tiny/drop.jpg"
mkdir -p "$work/tiny"
convert-im6.q16 -seed 1 -size 96x64 plasma:fractal -quality 90 "$tiny"
"$work/build/model-bench" "$tiny" 10000 "$work/drop-model" "${BENCH_WINDOW_FORMAT:-Png}" 2 >"$results/model.json"
cat "$results/model.json"
if [ -x "$work/build/window-bench" ]; then
  "$work/build/window-bench" "$tiny" 10000 "$work/drop-window" "${BENCH_WINDOW_FORMAT:-Png}" 2>/dev/null >"$results/window.json"
  cat "$results/window.json"
  echo "== the window: a dropped folder of 200,000 entries, listed, then Cancel"
  "$work/build/window-bench" "$tiny" 200000 "$work/drop-folder" "${BENCH_WINDOW_FORMAT:-Png}" folder 2>/dev/null >"$results/window-folder.json"
  cat "$results/window-folder.json"
fi

echo "end: $(date -u '+%F %T UTC') $(uptime | sed 's/.*load/load/')" >>"$results/load.txt"
echo "== report"
publish=()
[ "${BENCH_PUBLISH:-0}" = 1 ] && publish=(--publish)
"$py" "$bench/report.py" "${publish[@]}" --isolation "$results/isolation.json" >/dev/null
echo "tables: $results/report.md; plot: $results/plot.png"
