#!/usr/bin/env bash
# Generates the development certificates of the resource bundles into OUTDIR:
#   devca.crt            developer-mode CA (common name DEBUG_HOST); install it into the machine's
#                        CA store to enable developer mode on a development machine
#   debug.crt            the developer-mode certificate, issued by devca
#   portavo-CA.crt       root that partner client certificates chain to; partner-client.* is one
#   portavo-server.*     the connect bridge's server pair (localhost)
#   ipcserver.*          the IPC server pair (localhost); ipcserver.pem is also the clients' root
#   ipcclient.*          the IPC client pair; ipcclient.crt is also the server's client root
# Private keys never leave the build folder except inside the encrypted bundles.
set -euo pipefail
out=${1:?usage: make-dev-certs.sh OUTDIR DEBUG_HOST}
debugHost=${2:?usage: make-dev-certs.sh OUTDIR DEBUG_HOST}
mkdir -p "$out"
umask 077
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
days=3650
ec=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
san="subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1"

selfSigned() { # name cn [extra -addext ...]
    local name=$1 cn=$2
    shift 2
    openssl req -x509 "${ec[@]}" -keyout "$tmp/$name.key" -out "$tmp/$name.crt" -days $days -subj "/CN=$cn" "$@" \
        2>/dev/null
}
issued() { # name cn ca extfile-lines
    local name=$1 cn=$2 ca=$3 ext=$4
    openssl req -new "${ec[@]}" -keyout "$tmp/$name.key" -out "$tmp/$name.csr" -subj "/CN=$cn" 2>/dev/null
    printf '%b\n' "$ext" >"$tmp/$name.ext"
    openssl x509 -req -in "$tmp/$name.csr" -CA "$tmp/$ca.crt" -CAkey "$tmp/$ca.key" -CAcreateserial \
        -out "$tmp/$name.crt" -days $days -extfile "$tmp/$name.ext" 2>/dev/null
}
caExt=(-addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign")

selfSigned devca "$debugHost" "${caExt[@]}"
issued debug "Lumora developer build" devca "basicConstraints=CA:FALSE\nextendedKeyUsage=codeSigning"
selfSigned portavo-CA "Portavo partner CA" "${caExt[@]}"
issued partner-client "Portavo partner client" portavo-CA "basicConstraints=CA:FALSE\nextendedKeyUsage=clientAuth"
selfSigned portavo-server localhost -addext "$san" -addext "extendedKeyUsage=serverAuth"
selfSigned ipcserver localhost -addext "$san" -addext "extendedKeyUsage=serverAuth,clientAuth"
selfSigned ipcclient ipcclient -addext "extendedKeyUsage=clientAuth"

cp "$tmp/devca.crt" "$tmp/debug.crt" "$tmp/portavo-CA.crt" "$tmp/partner-client.crt" "$tmp/partner-client.key" \
    "$tmp/portavo-server.key" "$tmp/ipcserver.key" "$tmp/ipcclient.crt" "$tmp/ipcclient.key" "$out/"
cp "$tmp/portavo-server.crt" "$out/portavo-server.pem"
cp "$tmp/ipcserver.crt" "$out/ipcserver.pem"
