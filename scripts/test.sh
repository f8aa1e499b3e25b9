#!/usr/bin/env bash
# The one test command: installs what is missing, builds, and runs every test
#   1. a normal build and its full test suite, the Wayland smoke test among them (weston's headless backend, a
#      copy's window driven through the accessibility bus, tests/app/wayland_smoke.sh),
#   2. the Debian packages from a Release build: lintian, installed with apt, a copy packed and run with the
#      installed tools against the installed emulator, a downloaded NAME.corvane opened by xdg-open, purged again
#      (scripts/package-test.sh),
#   3. an AddressSanitizer + UndefinedBehaviorSanitizer build and its full test suite,
#   4. a ThreadSanitizer build and the tests labelled "threads" (the threaded device code),
#   5. every fuzz target built with libFuzzer (clang) for a short smoke run,
#   6. Debian 13: stages 1 and 2 again in a Debian 13 root made with debootstrap (scripts/deb13.sh; needs root).
# Environment: JOBS (parallel jobs, default nproc), FUZZ_SECONDS (per fuzz target, default 20),
# CI=true makes warnings errors. STAGES limits the stages run (default "main package asan tsan fuzz deb13").
# BUILD_SUFFIX is appended to the build folders' names (the Debian 13 stage builds in build-deb13 and
# build-release-deb13). CORVANE_NO_NODE=1 leaves out the npm client's tests (the Debian 13 root has no npm packages).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/setup.sh
if [ -n "${CORVANE_NO_NODE:-}" ]; then
    echo "== the npm client's tests (NodeClient.*) are not run here: CORVANE_NO_NODE is set"
elif [ -x scripts/setup-node.sh ]; then
    bash scripts/setup-node.sh
fi

JOBS=${JOBS:-$(nproc)}
FUZZ_SECONDS=${FUZZ_SECONDS:-20}
STAGES=${STAGES:-"main package asan tsan fuzz deb13"}
suffix=${BUILD_SUFFIX:-}
skip_tests=()
[ -n "${CORVANE_NO_NODE:-}" ] && skip_tests=(-E '^NodeClient\.')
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
stage_started=0
stage_name=""
stage_times=""
begin_stage() { # name
    end_stage
    stage_name=$1
    stage_started=$(date +%s)
}
end_stage() {
    if [ -n "$stage_name" ]; then
        stage_times+="$stage_name $(($(date +%s) - stage_started)) s; "
        stage_name=""
    fi
}

if has_stage main; then
    begin_stage main
    echo "== build and test (RelWithDebInfo)"
    configure build$suffix -DCMAKE_BUILD_TYPE=RelWithDebInfo
    cmake --build build$suffix -j"$JOBS"
    ctest --test-dir build$suffix --output-on-failure -j"$JOBS" --timeout 300 "${skip_tests[@]}"
fi

if has_stage package; then
    begin_stage package
    echo "== Debian packages: build, lintian, install, use, purge"
    JOBS=$JOBS BUILD_SUFFIX=$suffix bash scripts/package-test.sh
fi

if has_stage asan; then
    begin_stage asan
    echo "== build and test under AddressSanitizer + UndefinedBehaviorSanitizer"
    configure build-asan$suffix -DCMAKE_BUILD_TYPE=Debug -DCORVANE_SANITIZE=address,undefined -DCORVANE_BUILD_BENCH=OFF
    cmake --build build-asan$suffix -j"$JOBS"
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        ctest --test-dir build-asan$suffix --output-on-failure -j"$JOBS" --timeout 600 "${skip_tests[@]}"
fi

if has_stage tsan; then
    begin_stage tsan
    echo "== build and test the threaded code under ThreadSanitizer"
    configure build-tsan$suffix -DCMAKE_BUILD_TYPE=Debug -DCORVANE_SANITIZE=thread -DCORVANE_BUILD_BENCH=OFF
    cmake --build build-tsan$suffix -j"$JOBS"
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$root/tests/tsan.supp" \
        ctest --test-dir build-tsan$suffix --output-on-failure -j"$JOBS" --timeout 600 -L threads --no-tests=ignore \
        "${skip_tests[@]}"
fi

if has_stage fuzz; then
    begin_stage fuzz
    echo "== fuzz smoke run, ${FUZZ_SECONDS}s per target"
    CC=clang CXX=clang++ configure build-fuzz$suffix -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_FUZZ=ON \
        -DCORVANE_BUILD_TESTS=OFF -DCORVANE_BUILD_BENCH=OFF
    cmake --build build-fuzz$suffix -j"$JOBS"
    fuzzers=$(find build-fuzz$suffix -type f -name '*_fuzzer' -perm -u+x | sort)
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

if has_stage deb13; then
    begin_stage deb13
    echo "== Debian 13: build, test and the packages in a Debian 13 root (scripts/deb13.sh)"
    JOBS=$JOBS bash scripts/deb13.sh
fi

end_stage
echo "== all stages passed: $STAGES ($stage_times)"
