#!/usr/bin/env bash
# Builds everything with ThreadSanitizer and runs the suite under it. The programs and tests that
# open windows are left out: X11, GL and the web engine (Chromium) are not instrumented, and their
# own locking shows up as errors the checker cannot tell from ours. Extra arguments go to ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${VEY_BUILD_DIR:-build/tsan}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
JOBS=${VEY_JOBS:-$(nproc)}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEY_TSAN=ON >/dev/null
cmake --build "$BUILD_DIR" -j "$JOBS"
export TSAN_OPTIONS="suppressions=$PWD/scripts/tsan.supp:second_deadlock_stack=1"
WINDOWS='^(online_webprofile_tests|account_signinview_tests|ui_(window|web|overlay|zentha)_tests(_openbox)?|connect_window_tests)$'
# Every run of Cindral (its consent window), parameterised ones included, and the demo run, which
# installs and starts the whole system. Portavo's end-to-end runs stay in, web engine and all; their
# Qt Quick pages render on the main thread there (see tests/connect/e2e/PortavoInstance.h).
WINDOWS+='|(^|/)(CrashReporterEndToEnd|ConsentFlow|DemoRun)\.'
cd "$BUILD_DIR"
ctest --no-tests=error --output-on-failure -j "$JOBS" -E "$WINDOWS" "$@"
