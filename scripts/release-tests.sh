#!/usr/bin/env bash
# Builds the tree as it ships (optimised, no sanitizers) and runs the tests whose behaviour the
# optimiser or the sanitizers' own signal handling could hide: crash capture and the socket layer.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${VEY_RELEASE_BUILD_DIR:-build/release}
JOBS=${VEY_JOBS:-$(nproc)}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
# Debug builds would otherwise hash the build folder, and no two clones would share a result.
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEY_BUILD_BENCH=OFF >/dev/null
targets=(crash_callstack_tests crash_handler_tests crash_system_tests netsdk_socket_tests)
cmake --build "$BUILD_DIR" -j "$JOBS" --target "${targets[@]}"
export QT_QPA_PLATFORM=offscreen
status=0
for t in "${targets[@]}"; do
    exe=$(find "$BUILD_DIR/tests" -type f -name "$t" -perm -u+x | head -n 1)
    if ! "$exe" --gtest_brief=1 >"$BUILD_DIR/$t.log" 2>&1; then
        echo "release build: $t FAILED"
        tail -n 80 "$BUILD_DIR/$t.log"
        status=1
    else
        echo "release build: $t passed"
    fi
done
exit $status
