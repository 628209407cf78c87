#!/usr/bin/env bash
# Installs the dependencies, builds the programs and starts the bridge, Portavo, with the
# development bundles and certificates on a development port (PORTAVO_PORT, default 50050).
# Arguments after the script name go to the program.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
BUILD_DIR=${VEY_BUILD_DIR:-build/dev}
PORT=${PORTAVO_PORT:-50050}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEY_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD_DIR"
# The programs run from the layout they ship in: side by side with their bundles, so that a crash
# starts the crash reporter beside them.
cmake --install "$BUILD_DIR" --prefix "$BUILD_DIR/install" >/dev/null
program="$BUILD_DIR/install/Lumora/Portavo"
certs="$BUILD_DIR/install/Lumora/devcerts"
if [ ! -x "$program" ]; then
    echo "Portavo was not built; see the build output above." >&2
    exit 1
fi
# Python stubs of the service, for the example client below.
stubs="$BUILD_DIR/partner-stubs"
mkdir -p "$stubs"
protoc --python_out="$stubs" --grpc_out="$stubs" --plugin=protoc-gen-grpc=/usr/bin/grpc_python_plugin \
    -I proto proto/content_control_service.proto
# The launch URI a partner store starts the bridge with: it sets the platform and the port.
args=("portavo.microsoft://launch?port=$PORT&version=dev" "$@")
# As root the web engine refuses to start without this.
if [ "$(id -u)" = 0 ]; then
    export QTWEBENGINE_DISABLE_SANDBOX=1
fi
cat <<MSG
Starting Portavo on localhost:$PORT (mutual TLS with the development certificates).
A partner calls it with the client certificate $certs/partner-client.crt and key
$certs/partner-client.key, trusting $certs/portavo-server.pem, for example:
  /usr/bin/python3 tests/connect/e2e/portavo_client.py $stubs $PORT \\
      $certs/portavo-server.pem $certs/partner-client.crt $certs/partner-client.key echo hello
Its log is \${XDG_DATA_HOME:-~/.local/share}/Veyland/Lumora/Logs/Portavo.log; Ctrl-C ends it.
MSG
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    if command -v xvfb-run >/dev/null 2>&1; then
        echo "No display found: running Portavo under Xvfb (xvfb-run)."
        exec xvfb-run -a "$program" "${args[@]}"
    fi
    echo "No display found and no Xvfb: running Portavo with QT_QPA_PLATFORM=offscreen (no window is shown)."
    export QT_QPA_PLATFORM=offscreen
fi
exec "$program" "${args[@]}"
