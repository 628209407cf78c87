#!/usr/bin/env bash
# Installs the dependencies, builds everything with AddressSanitizer and UndefinedBehaviorSanitizer,
# and runs the whole test suite. Extra arguments go to ctest (for example: -L foundation).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
BUILD_DIR=${VEY_BUILD_DIR:-build/test}
# Cache hits across clones in different folders.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
# Debug builds would otherwise hash the build folder, and no two clones would share a result.
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
JOBS=${VEY_JOBS:-$(nproc)}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEY_SANITIZE=ON >/dev/null
cmake --build "$BUILD_DIR" -j "$JOBS"
cd "$BUILD_DIR"
ctest --no-tests=error --output-on-failure -j "$JOBS" "$@"
