#!/usr/bin/env bash
# Builds the fuzz targets (clang 14, libFuzzer, ASan + UBSan), gathers seeds, and runs
# each target for a bounded time, one after the other.
#   tests/fuzz/run.sh [-t SECONDS] [-b BUILD_DIR] [-l] [TARGET...]
# Defaults: 15 seconds per target, build/fuzz, every target. The corpus each target
# grows is kept in BUILD_DIR/corpus/<target> and used again by the next run.
# -l (long runs): inputs run in a child process, and a slow input is saved and counted
# but does not end the run (a frame near the 1 GiB budget takes seconds to decode under
# the sanitizers; the saved inputs are for judging afterwards).
# A crash, a leak, an over-large allocation or an input slower than 60 s stops the run
# with a non-zero status; the input is saved as BUILD_DIR/artifacts/<target>-<kind>-<hash>.
# Copy it into tests/fixtures/regressions/<target>/ with the fix.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
seconds=15
build="$here/build/fuzz"
long=()
while getopts "t:b:l" opt; do
    case "$opt" in
        t) seconds="$OPTARG" ;;
        l) long=(-fork=1 -ignore_timeouts=1) ;;
        b) build="$OPTARG" ;;
        *) exit 2 ;;
    esac
done
shift $((OPTIND - 1))
all=(bmp png jpeg gif tiff wmp ico webp heif convert ini)
targets=("$@")
[ "${#targets[@]}" -gt 0 ] || targets=("${all[@]}")

cxx="${PIXMUTER_FUZZ_CXX:-clang++-14}"
if ! command -v "$cxx" >/dev/null; then
    echo "fuzz: $cxx not found (install clang-14 and libclang-rt-14-dev)" >&2
    exit 1
fi

cmake -S "$here/tests/fuzz" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
nice -n 19 cmake --build "$build" -j "${PIXMUTER_BUILD_JOBS:-2}" -- $(printf 'fuzz_%s ' "${targets[@]}") >/dev/null

# Seeds are gathered once per build folder; delete BUILD_DIR/seeds to gather them anew.
if [ ! -d "$build/seeds" ]; then
    echo "fuzz: gathering seeds"
    bash "$here/tests/fuzz/seeds.sh" "$build/seeds.new"
    mv "$build/seeds.new" "$build/seeds"
fi
mkdir -p "$build/artifacts"

# Leaks count as failures; a report from the sanitizers stops the input at once.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$here/tests/fuzz/lsan.supp:print_suppressions=0}"

status=0
for t in "${targets[@]}"; do
    mkdir -p "$build/corpus/$t"
    log="$build/fuzz_$t.log"
    start=$(date +%s)
    # A frame may take up to 1 GiB by design; any single allocation much past that is a
    # bomb getting through. Decoding a frame near that size takes seconds under the
    # sanitizers (longer on a busy machine at low priority), so only an input slower
    # than a minute counts as a hang.
    if nice -n 19 "$build/fuzz_$t" -max_total_time="$seconds" -timeout=60 -rss_limit_mb=4096 \
        -malloc_limit_mb=1280 -print_final_stats=1 -artifact_prefix="$build/artifacts/$t-" "${long[@]}" \
        "$build/corpus/$t" "$build/seeds/$t" >"$log" 2>&1; then
        result=ok
    else
        result=FAILED
        status=1
    fi
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    # Fork mode reports its progress as "#<runs>: cov: ..." lines instead.
    [ -n "$runs" ] || runs=$(sed -n 's/^#\([0-9]*\): cov:.*/\1/p' "$log" | tail -1)
    cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
    slow=$(sed -n 's|.*oom/timeout/crash: [0-9]*/\([0-9]*\)/.*|\1|p' "$log" | tail -1)
    printf 'fuzz %-8s %-6s %4ss  %8s runs  cov %s  corpus %s%s\n' "$t" "$result" "$(($(date +%s) - start))" \
        "${runs:-?}" "${cov:-?}" "$(find "$build/corpus/$t" -type f | wc -l)" "${slow:+  slow inputs $slow}"
    if [ "$result" = FAILED ]; then
        grep -E 'ERROR|SUMMARY|breaks an invariant|Test unit written' "$log" | head -20 >&2 || true
        echo "fuzz: see $log" >&2
    fi
done
exit "$status"
