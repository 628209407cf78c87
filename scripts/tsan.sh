#!/usr/bin/env bash
# Builds everything with ThreadSanitizer and runs the suite under it. The test programs that open
# windows in their own process, and Cindral's runs, are left out: X11, GL and the web engine
# (Chromium) are not instrumented, and their threads run the C++ library's string code that those
# programs carry and export, so their order shows up as races the checker cannot tell from ours.
# Extra arguments go to ctest.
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
# Every run of Cindral (its consent window). Portavo's runs stay in: the program exports only its
# interposers under the checker, and its pages render on the main thread (tests/connect/e2e).
WINDOWS+='|(^|/)(CrashReporterEndToEnd|ConsentFlow)\.'
cd "$BUILD_DIR"
ctest --no-tests=error --output-on-failure -j "$JOBS" -E "$WINDOWS" "$@"
