#!/usr/bin/env bash
# The one test command: installs what is missing, builds, and runs every test
#   1. a normal build and its full test suite, the Wayland smoke test among them (weston's headless backend, a
#      copy's window driven through the accessibility bus, tests/app/wayland_smoke.sh),
#   2. the Debian packages from a Release build: lintian, installed with apt, a copy packed and run with the
#      installed tools against the installed emulator, a downloaded NAME.corvane opened by xdg-open, purged again
#      (scripts/package-test.sh),
#   3. an AddressSanitizer + UndefinedBehaviorSanitizer build and its full test suite,
#   4. a ThreadSanitizer build and the tests labelled "threads" (the threaded device code),
#   5. every fuzz target built with libFuzzer (clang) for a short smoke run.
# Environment: JOBS (parallel jobs, default nproc), FUZZ_SECONDS (per fuzz target, default 20),
# CI=true makes warnings errors. STAGES limits the stages run (default "main package asan tsan fuzz").
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/setup.sh
[ -x scripts/setup-node.sh ] && bash scripts/setup-node.sh

JOBS=${JOBS:-$(nproc)}
FUZZ_SECONDS=${FUZZ_SECONDS:-20}
STAGES=${STAGES:-"main package asan tsan fuzz"}
WERROR=OFF
[ "${CI:-}" = "true" ] && WERROR=ON
export XDG_RUNTIME_DIR=${XDG_RUNTIME_DIR:-$(mktemp -d)}
chmod 700 "$XDG_RUNTIME_DIR"
export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}

configure() { # dir, extra args...
    local dir=$1
    shift
    cmake -S "$root" -B "$root/$dir" -G Ninja -DCORVANE_WERROR=$WERROR "$@" >/dev/null
}

has_stage() { [[ " $STAGES " == *" $1 "* ]]; }

if has_stage main; then
    echo "== build and test (RelWithDebInfo)"
    configure build -DCMAKE_BUILD_TYPE=RelWithDebInfo
    cmake --build build -j"$JOBS"
    ctest --test-dir build --output-on-failure -j"$JOBS" --timeout 300
fi

if has_stage package; then
    echo "== Debian packages: build, lintian, install, use, purge"
    JOBS=$JOBS bash scripts/package-test.sh
fi

if has_stage asan; then
    echo "== build and test under AddressSanitizer + UndefinedBehaviorSanitizer"
    configure build-asan -DCMAKE_BUILD_TYPE=Debug -DCORVANE_SANITIZE=address,undefined -DCORVANE_BUILD_BENCH=OFF
    cmake --build build-asan -j"$JOBS"
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        ctest --test-dir build-asan --output-on-failure -j"$JOBS" --timeout 600
fi

if has_stage tsan; then
    echo "== build and test the threaded code under ThreadSanitizer"
    configure build-tsan -DCMAKE_BUILD_TYPE=Debug -DCORVANE_SANITIZE=thread -DCORVANE_BUILD_BENCH=OFF
    cmake --build build-tsan -j"$JOBS"
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$root/tests/tsan.supp" \
        ctest --test-dir build-tsan --output-on-failure -j"$JOBS" --timeout 600 -L threads --no-tests=ignore
fi

if has_stage fuzz; then
    echo "== fuzz smoke run, ${FUZZ_SECONDS}s per target"
    CC=clang CXX=clang++ configure build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_FUZZ=ON \
        -DCORVANE_BUILD_TESTS=OFF -DCORVANE_BUILD_BENCH=OFF
    cmake --build build-fuzz -j"$JOBS"
    fuzzers=$(find build-fuzz -type f -name '*_fuzzer' -perm -u+x | sort)
    if [ -z "$fuzzers" ]; then
        echo "no fuzz target was built" >&2
        exit 1
    fi
    while IFS= read -r fuzzer; do
        name=$(basename "$fuzzer")
        work=$(mktemp -d)
        output=$(mktemp)
        seeds="$root/fuzz/corpus/$name"
        [ -d "$seeds" ] || seeds=""
        echo "-- $name"
        # A fuzzer that fails to start or stops with an error fails the stage, not only one that saved an input.
        status=0
        "$fuzzer" -max_total_time="$FUZZ_SECONDS" -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 \
            -artifact_prefix="$work/" "$work" $seeds </dev/null >"$output" 2>&1 || status=$?
        grep -E '^(stat::number_of_executed_units|==|SUMMARY)' "$output" || true
        if [ "$status" -ne 0 ] || ls "$work"/crash-* "$work"/leak-* "$work"/timeout-* "$work"/oom-* >/dev/null 2>&1; then
            echo "fuzz target $name failed (exit status $status); inputs in $work, its output:" >&2
            tail -n 40 "$output" >&2
            exit 1
        fi
        rm -rf "$work" "$output"
    done <<<"$fuzzers"
fi

echo "== all stages passed: $STAGES"
