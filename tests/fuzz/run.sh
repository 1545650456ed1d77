#!/usr/bin/env bash
# Builds the fuzz targets (clang 14, libFuzzer, ASan + UBSan), gathers seeds, and runs
# each target for a bounded time, one after the other.
#   tests/fuzz/run.sh [-t SECONDS] [-b BUILD_DIR] [-n] [TARGET...]
# Defaults: 15 seconds per target, build/fuzz, every target. -n runs the targets already
# built in BUILD_DIR (so that several runs can share one build). The corpus each target
# grows is kept in BUILD_DIR/corpus/<target> and used again by the next run.
# Inputs run in a child process (libFuzzer's fork mode). A crash, a leak, a sanitizer
# report, a broken invariant or an input over the timeout stops the run with a non-zero
# status; after an allocation past the frame budget or a process past 4 GB the run goes
# on, but fails too. Each such input is saved as BUILD_DIR/artifacts/<target>-<kind>-<hash>;
# copy it into tests/fixtures/regressions/<target>/ with the fix. Fork mode replays the
# seeds and the saved corpus in a way that survives a crash or a hang and only writes the
# artifact, so any artifact a run leaves fails it too: a reproducer that crashes again
# must not read "ok". Known slow inputs live in tests/fuzz/slow/ (outside the seeds) with
# their measurements; none of them is excused here.
# A target that fuzzed no input, or ran fewer than PIXMUTER_FUZZ_MIN_RATE inputs (its
# seeds, which fork mode runs first, and what it fuzzed) per second of the CPU time it
# used (default 3; docs/robustness.md gives the rates measured), fails too: a run that
# never got going, or spent its time on a few slow inputs, did not fuzz. CPU time rather
# than the clock, so that a machine busy with other work does not fail a target that
# fuzzed as fast as it was let. Each target's line gives both rates.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
seconds=15
build="$here/build/fuzz"
prebuilt=0
while getopts "t:b:n" opt; do
    case "$opt" in
        t) seconds="$OPTARG" ;;
        b) build="$OPTARG" ;;
        n) prebuilt=1 ;;
        *) exit 2 ;;
    esac
done
shift $((OPTIND - 1))
all=(bmp png jpeg gif tiff wmp ico webp heif jxl convert ini)
min_rate="${PIXMUTER_FUZZ_MIN_RATE:-3}"
targets=("$@")
[ "${#targets[@]}" -gt 0 ] || targets=("${all[@]}")

cxx="${PIXMUTER_FUZZ_CXX:-clang++-14}"
if ! command -v "$cxx" >/dev/null; then
    echo "fuzz: $cxx not found (install clang-14 and libclang-rt-14-dev)" >&2
    exit 1
fi

t0=$(date +%s)
if [ "$prebuilt" = 0 ]; then
    cmake -S "$here/tests/fuzz" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
    if ! nice -n 19 cmake --build "$build" -j "${PIXMUTER_BUILD_JOBS:-2}" -- $(printf 'fuzz_%s ' "${targets[@]}") \
        >"$build/build.log" 2>&1; then
        cat "$build/build.log" >&2
        exit 1
    fi
    grep -E 'warning:' "$build/build.log" || true
    echo "fuzz: targets built in $(($(date +%s) - t0)) s"
fi

# Seeds are gathered once per build folder; delete BUILD_DIR/seeds to gather them anew.
if [ ! -d "$build/seeds" ]; then
    echo "fuzz: gathering seeds"
    t0=$(date +%s)
    bash "$here/tests/fuzz/seeds.sh" "$build/seeds.new"
    mv "$build/seeds.new" "$build/seeds"
    echo "fuzz: seeds gathered in $(($(date +%s) - t0)) s"
fi
mkdir -p "$build/artifacts"

# Leaks count as failures; a report from the sanitizers stops the input at once.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$here/tests/fuzz/lsan.supp:print_suppressions=0}"

# Sets children_cpu to the CPU time, in hundredths of a second, that this shell's finished
# children have used. (`times` must run in this shell, not in a $(...) subshell, which
# starts its own count at zero.)
read_children_cpu() {
    times >"$build/.times"
    children_cpu=$(tail -1 "$build/.times" | awk '{
        t = 0
        for (i = 1; i <= 2; i++) { split($i, p, /[ms]/); t += p[1] * 6000 + p[2] * 100 }
        printf "%d\n", t }')
}

status=0
for t in "${targets[@]}"; do
    mkdir -p "$build/corpus/$t"
    log="$build/fuzz_$t.log"
    start=$(date +%s)
    read_children_cpu
    cpu_before=$children_cpu
    given=$(find "$build/corpus/$t" "$build/seeds/$t" -type f | wc -l)
    # Whatever the run writes to artifacts/ is newer than this mark, a file written again
    # under an old name included.
    marker="$build/artifacts/.mark-$t"
    touch "$marker"
    # A frame may take up to 1 GiB by design; any single allocation much past that is a
    # bomb getting through. Fork mode ignores timeouts unless told not to; an input is
    # reported as slow only past the timeout, so that every artifact is a fault.
    if nice -n 19 "$build/fuzz_$t" -max_total_time="$seconds" -timeout=60 -report_slow_units=60 -rss_limit_mb=4096 \
        -malloc_limit_mb=1280 -print_final_stats=1 -artifact_prefix="$build/artifacts/$t-" -fork=1 -ignore_timeouts=0 \
        "$build/corpus/$t" "$build/seeds/$t" >"$log" 2>&1; then
        result=ok
    else
        result=FAILED
        status=1
    fi
    runs=$(sed -n 's/^#\([0-9]*\): cov:.*/\1/p' "$log" | tail -1)
    cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
    timeouts=$(sed -n 's|.*oom/timeout/crash: [0-9]*/\([0-9]*\)/.*|\1|p' "$log" | tail -1)
    ooms=$(sed -n 's|.*oom/timeout/crash: \([0-9]*\)/.*|\1|p' "$log" | tail -1)
    if [ "${ooms:-0}" != 0 ]; then
        result=FAILED
        status=1
    else
        ooms=
    fi
    if [ "${timeouts:-0}" != 0 ]; then
        result=FAILED
        status=1
    else
        timeouts=
    fi
    took=$(($(date +%s) - start))
    read_children_cpu
    cpu=$((children_cpu - cpu_before))
    inputs=$((given + ${runs:-0}))
    rate=$((inputs / (took > 0 ? took : 1)))
    cpu_rate=$((inputs * 100 / (cpu > 0 ? cpu : 1)))
    floor=$((min_rate * cpu / 100))
    short=
    if [ "${runs:-0}" -eq 0 ] || [ "$inputs" -lt "$floor" ]; then
        result=FAILED
        status=1
        short="  too few inputs: $inputs in $((cpu / 100)).$((cpu % 100 / 10)) s of CPU, under $min_rate/s"
    fi
    new=$(find "$build/artifacts" -maxdepth 1 -type f -name "$t-*" -newer "$marker" | sort)
    rm -f "$marker"
    if [ -n "$new" ]; then
        result=FAILED
        status=1
    fi
    printf 'fuzz %-8s %-6s %4ss  %5s seeds + %7s runs  %5s exec/s  %5s per CPU s  cov %s  corpus %s%s\n' "$t" \
        "$result" "$took" "$given" "${runs:-0}" "$rate" "$cpu_rate" "${cov:-?}" \
        "$(find "$build/corpus/$t" -type f | wc -l)" \
        "${timeouts:+  timeouts $timeouts}${ooms:+  out of memory $ooms}$short"
    if [ "$result" = FAILED ]; then
        grep -E 'ERROR|SUMMARY|breaks an invariant|Test unit written|out-of-memory|timeout' "$log" | head -20 >&2 || true
        [ -z "$new" ] || printf 'fuzz: new artifact %s\n' $new >&2
        echo "fuzz: see $log" >&2
    fi
done
exit "$status"
