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
# Every run of Portavo (its web engine) and Cindral (its consent window), parameterised ones included.
# The web engine's threads run the copies of the C++ library's string code that Portavo carries and
# hands out to the libraries it links, and reuse descriptors whose closing the checker does not see:
# with the suppressions narrowed to our own frames, both show up as races in Portavo.
WINDOWS+='|(^|/)(PortavoProcess|EndlessHeaderBlock|ShutdownUnderLoad|QuietStart|PortavoFiles|PromptAnswers'
WINDOWS+='|InstallRoad|DemoRun|CrashReporterEndToEnd|ConsentFlow)\.'
cd "$BUILD_DIR"
ctest --no-tests=error --output-on-failure -j "$JOBS" -E "$WINDOWS" "$@"
