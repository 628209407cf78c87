#!/usr/bin/env bash
# Installs the dependencies, builds the programs and starts the main program with the
# development configuration. Arguments after the script name go to the program.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
BUILD_DIR=${VEY_BUILD_DIR:-build/dev}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEY_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD_DIR"
if [ -x "$BUILD_DIR/apps/portavo/Portavo" ]; then
    exec "$BUILD_DIR/apps/portavo/Portavo" "$@"
fi
echo "Built the libraries and programs into $BUILD_DIR; the bridge program is not part of the tree yet."
ls "$BUILD_DIR"/apps/*/ 2>/dev/null || true
