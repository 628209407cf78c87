#!/usr/bin/env bash
# Builds the libFuzzer targets with Clang (which also checks the lock annotations of every library)
# and runs each on a copy of its seed corpus for a bounded time. Fails on any crash, leak,
# sanitizer report or time-out. Usage: scripts/fuzz.sh [seconds per target, default 20]
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_EACH=${1:-${VEY_FUZZ_SECONDS:-20}}
BUILD_DIR=${VEY_FUZZ_BUILD_DIR:-build/fuzz}
JOBS=${VEY_JOBS:-$(nproc)}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
# Debug builds would otherwise hash the build folder, and no two clones would share a result.
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
    -DCMAKE_CXX_COMPILER=clang++ -DVEY_FUZZ=ON -DVEY_BUILD_TESTS=OFF -DVEY_BUILD_BENCH=OFF >/dev/null
# Every library, not only those a fuzz target links, goes through the lock-annotation check.
cmake --build "$BUILD_DIR" -j "$JOBS" --target fuzzers all
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS=suppressions=$PWD/scripts/lsan.supp:print_suppressions=0
export QT_QPA_PLATFORM=offscreen
run_one() {
    local exe=$1 name corpus
    name=$(basename "$exe" _fuzz)
    corpus="$work/$name"
    mkdir -p "$corpus"
    [ -d "tests/fuzz/$name/corpus" ] && cp -r "tests/fuzz/$name/corpus/." "$corpus/"
    if "$exe" -max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 \
        "$corpus" >"$work/$name.log" 2>&1; then
        echo "fuzz $name: ok ($(ls "$corpus" | wc -l) inputs)"
    else
        echo "fuzz $name: FAILED"
        tail -n 60 "$work/$name.log"
        return 1
    fi
}
export -f run_one
export work SECONDS_EACH
shopt -s nullglob
targets=("$BUILD_DIR"/fuzz/*_fuzz)
if [ ${#targets[@]} -eq 0 ]; then
    echo "no fuzz targets built" >&2
    exit 1
fi
printf '%s\n' "${targets[@]}" | xargs -P "$JOBS" -I{} bash -c 'run_one "$@"' _ {}
