#!/usr/bin/env bash
# Installs the dependencies, builds the programs and starts the bridge, Portavo, with the
# development bundles and certificates on a development port (PORTAVO_PORT, default 50050).
# Arguments after the script name go to the program.
#
# --demo (as the first argument): a local setup where every service the bridge talks to is a
# stand-in on loopback, so that a partner's whole road (sign-in, Install, status, Launch, ...) runs
# on this machine: the identity, GraphQL and offer-map stand-in (tests/support/identity_service.py)
# and the game client's background service (tests/connect/bgs/bgs_standin.py, which plays an
# installation for every Install). The bridge runs from a copy in the demo folder
# (PORTAVO_DEMO_DIR, default <build>/demo) whose settings select the development environment
# ("dev"), whose settings file points at the stand-ins; the demo keeps its data (log, sign-in
# cookie) in that folder too. The stand-ins end with the bridge.
#
# PORTAVO_NO_BUILD=1 skips installing and building and starts what VEY_BUILD_DIR holds.
set -euo pipefail
cd "$(dirname "$0")/.."
demo=0
if [ "${1:-}" = "--demo" ]; then
    demo=1
    shift
fi
BUILD_DIR=${VEY_BUILD_DIR:-build/dev}
PORT=${PORTAVO_PORT:-50050}
if [ -z "${PORTAVO_NO_BUILD:-}" ]; then
    bash scripts/install-deps.sh
    cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEY_BUILD_TESTS=OFF >/dev/null
    cmake --build "$BUILD_DIR"
fi
# The programs run from the layout they ship in: side by side with their bundles, so that a crash
# starts the crash reporter beside them.
cmake --install "$BUILD_DIR" --prefix "$BUILD_DIR/install" >/dev/null
program="$BUILD_DIR/install/Lumora/Portavo"
certs="$BUILD_DIR/install/Lumora/devcerts"
if [ ! -x "$program" ]; then
    echo "Portavo was not built; see the build output above." >&2
    exit 1
fi
grpcPlugin=(--plugin=protoc-gen-grpc=/usr/bin/grpc_python_plugin)
# Python stubs of the service, for the example client below.
stubs="$BUILD_DIR/partner-stubs"
mkdir -p "$stubs"
protoc --python_out="$stubs" --grpc_out="$stubs" "${grpcPlugin[@]}" -I proto proto/content_control_service.proto
# The launch URI a partner store starts the bridge with: it sets the platform and the port.
args=("portavo.microsoft://launch?port=$PORT&version=dev" "$@")
# As root the web engine refuses to start without this.
if [ "$(id -u)" = 0 ]; then
    export QTWEBENGINE_DISABLE_SANDBOX=1
fi

if [ "$demo" = 1 ]; then
    demoDir=${PORTAVO_DEMO_DIR:-$BUILD_DIR/demo}
    run="$demoDir/run"
    rm -rf "$run"
    mkdir -p "$run/program" "$run/bgs-stubs" "$demoDir/home"
    demoDir=$(cd "$demoDir" && pwd)
    run="$demoDir/run"
    # The demo's data stays in its folder.
    export XDG_DATA_HOME="$demoDir/home/data" XDG_CONFIG_HOME="$demoDir/home/config"
    export XDG_CACHE_HOME="$demoDir/home/cache" XDG_STATE_HOME="$demoDir/home/state"
    cached() { sed -n "s/^$1:[A-Z]*=//p" "$BUILD_DIR/CMakeCache.txt"; }
    pcKey=$(cached VEY_PCSIGN_KEY_HEX)
    pcIv=$(cached VEY_PCSIGN_IV_HEX)
    pageScript="$BUILD_DIR/demo/qwebchannel.js"
    if [ ! -f "$pageScript" ]; then
        echo "The demo's web-channel script $pageScript was not built." >&2
        exit 1
    fi

    # Stand-ins: each reads commands from a pipe that this script holds open (closing it ends the
    # stand-in) and prints its port first.
    peers=()
    cleanup() {
        exec 7>&- 8>&-
        local pid
        for pid in "${peers[@]}"; do
            kill "$pid" 2>/dev/null || true
            wait "$pid" 2>/dev/null || true
        done
    }
    trap cleanup EXIT
    startPeer() { # name fd command...
        local name=$1 fd=$2
        shift 2
        mkfifo "$run/$name.in"
        "$@" <"$run/$name.in" >"$run/$name.out" 2>"$run/$name.log" &
        peers+=($!)
        eval "exec $fd>\"\$run/\$name.in\""
    }
    peerPort() { # name
        local i port
        for i in $(seq 1 600); do
            port=$(grep -m1 -x '[0-9][0-9]*' "$run/$1.out" 2>/dev/null || true)
            if [ -n "$port" ]; then
                echo "$port"
                return 0
            fi
            sleep 0.1
        done
        echo "The $1 stand-in did not start; see $run/$1.log" >&2
        return 1
    }

    # Two games: one to install, one installed.
    cat >"$run/offers.json" <<'JSON'
{"offers":[{"pallackId":"Offer.New","microsoftId":"9P.NEW","gameSlug":"new-game"},
           {"pallackId":"Offer.Ready","microsoftId":"9P.READY","gameSlug":"ready-game"}]}
JSON
    # Secrets of this run only: the device signature's and the client's.
    secretV1=$(openssl rand -hex 16)
    secretV2=$(openssl rand -hex 16)
    clientSecret=$(openssl rand -hex 16)
    startPeer identity 7 /usr/bin/python3 tests/support/identity_service.py - - "$secretV1" "$secretV2" \
        demo-client "$clientSecret" --page-script "$pageScript" --offers "$run/offers.json"
    protoc --python_out="$run/bgs-stubs" --grpc_out="$run/bgs-stubs" "${grpcPlugin[@]}" -I proto \
        proto/server.proto proto/messages.proto
    startPeer bgs 8 /usr/bin/python3 tests/connect/bgs/bgs_standin.py "$run/bgs-stubs" "$certs" "$run/bgs.jsonl"
    identityPort=$(peerPort identity)
    bgsPort=$(peerPort bgs)
    echo '{"cmd": "status", "installInfos": [{"offerId": "Offer.New", "slug": "new-game", "detailedState": {"installStatus": 0}}, {"offerId": "Offer.Ready", "slug": "ready-game", "detailedState": {"installStatus": 5}}]}' >&8
    echo '{"cmd": "simulate", "seconds": 0.5}' >&8

    # The bridge's copy, with its program bundle rebuilt to select the development environment,
    # whose settings file points at the stand-ins.
    cp "$program" "$(dirname "$program")"/*.rcc.enc "$run/program/"
    cp -R resources/Portavo "$run/res"
    sed -i 's/^\[app\]$/[app]\nenvironment = "dev"/' "$run/res/config/Portavo.cfg"
    mkdir -p "$run/res/config/env"
    encrypted() { printf '%s' "$1" | openssl enc -aes-256-cbc -K "$pcKey" -iv "$pcIv" | base64 -w0; }
    base="http://127.0.0.1:$identityPort"
    cat >"$run/res/config/env/dev.cfg" <<CFG
# The local demo: every service is a stand-in on loopback.
[app]
bgsIpcPort = $bgsPort
clientId = "demo-client"
clientSecret.dev = "$clientSecret"
login.url = "$base"

[pcSign]
encryptedV1 = "$(encrypted "$secretV1")"
encryptedV2 = "$(encrypted "$secretV2")"

[graphql]
url = "$base/graphql"

[Ecommerce]
url = "$base"

[portavo]
offerMapping.url = "$base/offers"

[browser]
rememberMeCookie = "remember_me"

# No telemetry service stands in.
[telemetry]
optOut = true
CFG
    bash scripts/build-bundle.sh --src "$run/res" --out "$run/program/Portavo.rcc.enc" \
        --rcc "$(cached VEY_RCC_PROGRAM)" --key "$(cached VEY_BUNDLE_KEY_HEX)" --iv "$(cached VEY_BUNDLE_IV_HEX)" \
        --certdir "$certs" --certs "$(cached VEY_PORTAVO_BUNDLE_CERTS | tr ';' ',')"
    program="$run/program/Portavo"
    cat <<MSG
Demo: the identity stand-in serves on 127.0.0.1:$identityPort, the background service's on
127.0.0.1:$bgsPort (their logs and records are in $run).
MSG
fi

cat <<MSG
Starting Portavo on localhost:$PORT (mutual TLS with the development certificates).
A partner calls it with the client certificate $certs/partner-client.crt and key
$certs/partner-client.key, trusting $certs/portavo-server.pem, for example:
  /usr/bin/python3 tests/connect/e2e/portavo_client.py $stubs $PORT \\
      $certs/portavo-server.pem $certs/partner-client.crt $certs/partner-client.key echo hello
Its log is ${XDG_DATA_HOME:-~/.local/share}/Veyland/Lumora/Logs/Portavo.log; Ctrl-C ends it.
MSG
launcher=()
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    if command -v xvfb-run >/dev/null 2>&1; then
        echo "No display found: running Portavo under Xvfb (xvfb-run)."
        launcher=(xvfb-run -a)
    else
        echo "No display found and no Xvfb: running Portavo with QT_QPA_PLATFORM=offscreen (no window is shown)."
        export QT_QPA_PLATFORM=offscreen
    fi
fi
if [ "$demo" = 0 ]; then
    exec "${launcher[@]}" "$program" "${args[@]}"
fi
# The demo's stand-ins are ended after the bridge; the pipes to them are not the bridge's.
status=0
"${launcher[@]}" "$program" "${args[@]}" 7>&- 8>&- || status=$?
exit "$status"
