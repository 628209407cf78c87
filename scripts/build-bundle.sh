#!/usr/bin/env bash
# Builds one encrypted resource bundle: the files of a resources/ folder (mounted at ":/"), the
# named generated certificates under "certs/", optionally the device-signature settings appended
# to "config/quarro.cfg"; packed with rcc -binary and encrypted with AES-256-CBC.
#   build-bundle.sh --src DIR --out FILE --rcc RCC --key HEX --iv HEX [--certdir DIR --certs a,b]
#                   [--pcsign KEYHEX IVHEX]
set -euo pipefail
certs="" certdir="" pcKey="" pcIv=""
while [ $# -gt 0 ]; do
    case $1 in
    --src) src=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --rcc) rcc=$2; shift 2 ;;
    --key) key=$2; shift 2 ;;
    --iv) iv=$2; shift 2 ;;
    --certdir) certdir=$2; shift 2 ;;
    --certs) certs=$2; shift 2 ;;
    --pcsign) pcKey=$2; pcIv=$3; shift 3 ;;
    *) echo "build-bundle.sh: unknown argument $1" >&2; exit 2 ;;
    esac
done
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/root"
cp -R "$src/." "$tmp/root/"
if [ -n "$certs" ]; then
    mkdir -p "$tmp/root/certs"
    IFS=, read -r -a list <<<"$certs"
    for c in "${list[@]}"; do
        cp "$certdir/$c" "$tmp/root/certs/$c"
    done
fi
if [ -n "$pcKey" ]; then
    # Development device-signature secrets, stored encrypted like the released ones.
    mkdir -p "$tmp/root/config"
    {
        printf '\n[pcSign]\n'
        for v in V1 V2; do
            secret=$(openssl rand -hex 16)
            enc=$(printf '%s' "$secret" | openssl enc -aes-256-cbc -K "$pcKey" -iv "$pcIv" | base64 -w0)
            printf 'encrypted%s = "%s"\n' "$v" "$enc"
        done
    } >>"$tmp/root/config/quarro.cfg"
fi
{
    echo '<!DOCTYPE RCC><RCC version="1.0"><qresource prefix="/">'
    (cd "$tmp/root" && find . -type f | LC_ALL=C sort | sed 's|^\./||') | while read -r f; do
        echo "<file alias=\"$f\">root/$f</file>"
    done
    echo '</qresource></RCC>'
} >"$tmp/bundle.qrc"
"$rcc" -binary "$tmp/bundle.qrc" -o "$tmp/bundle.rcc"
mkdir -p "$(dirname "$out")"
openssl enc -aes-256-cbc -K "$key" -iv "$iv" -in "$tmp/bundle.rcc" -out "$out.tmp"
mv "$out.tmp" "$out"
