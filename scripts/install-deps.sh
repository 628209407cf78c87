#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Safe to run again.
set -euo pipefail
PKGS=(
  build-essential cmake ninja-build ccache pkg-config git
  qtbase5-dev qtdeclarative5-dev qtwebengine5-dev libqt5websockets5-dev libqt5webchannel5-dev
  qtquickcontrols2-5-dev qml-module-qtquick2 qml-module-qtquick-window2 qml-module-qtquick-layouts
  qml-module-qtquick-controls2 qml-module-qtwebengine qml-module-qtwebchannel libqt5svg5-dev
  qtbase5-dev-tools
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler libc-ares-dev zlib1g-dev
  nlohmann-json3-dev libfmt-dev libcpptoml-dev libpugixml-dev libjpeg-dev libssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev libunwind-dev libsystemd-dev
  xvfb xauth openbox xdotool python3 python3-grpcio python3-protobuf python3-dbusmock python3-websockets
  openssl socat binutils libjpeg-turbo-progs libspdlog-dev lldb llvm-14-dev clang libclang-rt-14-dev lld dbus-daemon procps passwd
  valgrind pkexec polkitd libx11-dev qtwayland5
)
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
