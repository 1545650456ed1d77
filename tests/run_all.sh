#!/usr/bin/env bash
# Runs every test of an already configured and built tree (scripts/setup.sh test does both):
#   1. the test suites of build/ (engine, CLI and, when built, the window tests);
#   2. the engine test suite again, built with AddressSanitizer + UndefinedBehaviorSanitizer
#      in build/sanitize (no window: the engine is where hostile bytes go);
#   3. every fuzz target (tests/fuzz) for a short while over its seeds;
#   4. the Debian package: built, checked by lintian, installed, run and removed again
#      (tests/package/check.sh; needs root, as CI has);
#   5. the parts with a Windows half (paths, file writing, the CLI's arguments), cross-built
#      with MinGW-w64 in build/windows and run under Wine (tests/windows).
# Each stage prints its time; all stages run even when one fails, and the status is
# non-zero if any did.
#   PIXMUTER_FUZZ_SECONDS   seconds per fuzz target (default 15)
#   PIXMUTER_TEST_STAGES    which stages to run (default "unit sanitize fuzz package windows")
#   PIXMUTER_BUILD_DIR      the configured and built tree (default build)
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
. tests/ci.sh

build="${PIXMUTER_BUILD_DIR:-build}"
jobs="$(nproc)"
stages="${PIXMUTER_TEST_STAGES:-unit sanitize fuzz package windows}"
fuzz_seconds="${PIXMUTER_FUZZ_SECONDS:-15}"
failed=()
summary=()
t_all=$(date +%s)

stage() {  # stage <name> <command...>
    local name="$1" start rc
    shift
    echo "=== $name"
    start=$(date +%s)
    "$@"
    rc=$?
    local took=$(($(date +%s) - start))
    if [ "$rc" -eq 0 ]; then
        summary+=("$(printf '%-34s ok      %4d s' "$name" "$took")")
    else
        summary+=("$(printf '%-34s FAILED  %4d s' "$name" "$took")")
        failed+=("$name")
    fi
    echo "=== $name: $([ "$rc" -eq 0 ] && echo ok || echo FAILED) in ${took} s"
    return "$rc"
}

unit_tests() {
    ctest --test-dir "$build" --output-on-failure -j "$jobs" --no-tests=error
}

sanitize_build() {
    cmake -S . -B "$build/sanitize" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DPIXMUTER_GUI=OFF -DPIXMUTER_SANITIZE=ON >/dev/null &&
        cmake --build "$build/sanitize" --target pixmuter-tests pixmuter-cli -j "$jobs"
}

sanitize_tests() {
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
    export ASAN_OPTIONS="detect_leaks=1:strict_string_checks=1:check_initialization_order=1"
    # LeakSanitizer needs to stop the process's threads, which some containers forbid;
    # then leaks go unchecked rather than every test failing. Not in CI, where the leak
    # checks are part of what the stage promises.
    if "$build/sanitize/pixmuter-cli" --version 2>&1 | grep -q "LeakSanitizer has encountered a fatal error"; then
        if under_ci; then
            echo "LeakSanitizer cannot run here and CI is set: failing rather than checking no leaks" >&2
            return 1
        fi
        echo "WARNING: LeakSanitizer cannot run here; leak checks are OFF (this fails under CI=true)" >&2
        export ASAN_OPTIONS="detect_leaks=0:strict_string_checks=1:check_initialization_order=1"
    fi
    ctest --test-dir "$build/sanitize" --output-on-failure -j "$jobs" --no-tests=error
}

fuzz() {
    bash tests/fuzz/run.sh -t "$fuzz_seconds" -b "$here/$build/fuzz"
}

# A tree of its own, built for Windows, and a Wine prefix inside it, made on first use
# without a window (a console program needs no display).
windows_tests() {
    local missing=() tool
    for tool in x86_64-w64-mingw32-g++-posix wine wineboot wineserver; do
        command -v "$tool" >/dev/null || missing+=("$tool")
    done
    [ -f /usr/src/googletest/CMakeLists.txt ] || missing+=("/usr/src/googletest")
    if [ "${#missing[@]}" -gt 0 ]; then
        echo "missing for the Windows build: ${missing[*]} (scripts/setup.sh test installs them)" >&2
        return 1
    fi
    local dir="$build/windows" rc
    cmake -S tests/windows -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_TOOLCHAIN_FILE="$here/cmake/mingw-w64-x86_64.cmake" >/dev/null &&
        cmake --build "$dir" -j "$jobs" || return 1
    # No Mono or Gecko: nothing here needs them, and their installers would ask.
    local -x WINEPREFIX="$(cd "$dir" && pwd)/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
        wineboot --init >/dev/null 2>&1
        wineserver -w
        [ -f "$WINEPREFIX/system.reg" ] || { echo "wineboot made no prefix in $WINEPREFIX" >&2; return 1; }
    fi
    ctest --test-dir "$dir" --output-on-failure --no-tests=error
    rc=$?
    wineserver -w  # the prefix's server ends with its last program; nothing outlives the stage
    return "$rc"
}

for s in $stages; do
    case "$s" in
        unit) stage "tests ($build/)" unit_tests ;;
        sanitize)
            stage "sanitizer build ($build/sanitize)" sanitize_build &&
                stage "tests under ASan + UBSan" sanitize_tests ||
                true
            ;;
        fuzz) stage "fuzz targets, ${fuzz_seconds} s each" fuzz ;;
        package) stage "Debian package (build/deb)" env PIXMUTER_BUILD_DIR="$build" bash tests/package/check.sh ;;
        windows) stage "Windows parts under Wine ($build/windows)" windows_tests ;;
        *) echo "unknown stage $s" >&2; failed+=("$s") ;;
    esac
done

echo
echo "=== summary"
printf '%s\n' "${summary[@]}"
echo "total $(($(date +%s) - t_all)) s"
if [ "${#failed[@]}" -gt 0 ]; then
    echo "FAILED: ${failed[*]}"
    exit 1
fi
echo "all passed"
