#!/usr/bin/env bash
# Checks the ThreadSanitizer suppressions themselves: races of our own code that run from Qt's
# event loops (on an int, and on a string's copy) must still be reported with them, and the same program with the accesses locked must
# run clean. Needs the ThreadSanitizer tree (scripts/tsan.sh builds it).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${VEY_BUILD_DIR:-build/tsan}
program=$BUILD_DIR/tests/tsan/tsan_racy_event_loop
cmake --build "$BUILD_DIR" --target tsan_racy_event_loop >/dev/null
export TSAN_OPTIONS="suppressions=$PWD/scripts/tsan.supp:exitcode=66:halt_on_error=0"
export QT_QPA_PLATFORM=offscreen
report=$(mktemp)
trap 'rm -f "$report"' EXIT
status=0
"$program" >"$report" 2>&1 || status=$?
# The race must be reported with our function on top of its stack.
if [ "$status" -ne 66 ] || ! grep -q 'WARNING: ThreadSanitizer: data race' "$report" ||
    ! grep -A2 -E '^  (Write|Read|Previous write|Previous read) of size' "$report" | grep -q touchShared; then
    echo "tsan-selfcheck: the race of tsan_racy_event_loop was not reported (exit $status):" >&2
    cat "$report" >&2
    exit 1
fi
# The string race: our own copy of the string code, however deep under the copy's frame.
if ! grep -q copyShared "$report"; then
    echo "tsan-selfcheck: the string race of tsan_racy_event_loop was not reported:" >&2
    cat "$report" >&2
    exit 1
fi
status=0
"$program" --locked >"$report" 2>&1 || status=$?
if [ "$status" -ne 0 ]; then
    echo "tsan-selfcheck: tsan_racy_event_loop --locked did not run clean (exit $status):" >&2
    cat "$report" >&2
    exit 1
fi
echo "tsan-selfcheck: the race is reported, the locked run is clean"
