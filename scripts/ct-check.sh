#!/usr/bin/env bash
# Constant-time check of the networking SDK's crypto: builds the crypto sources with the check marks on,
# runs private-key operations (RSA, NIST curves, X25519/X448) and the portable ciphers under Valgrind's
# memcheck with their secrets marked undefined, and fails on any report (a branch or a memory index that
# depends on a secret). Usage: scripts/ct-check.sh [work-dir]
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
work="${1:-$root/build/ct-check}"
mkdir -p "$work"

for tool in valgrind openssl cc python3; do
    command -v "$tool" >/dev/null || { echo "ct-check: $tool is missing (scripts/install-deps.sh)" >&2; exit 2; }
done
[ -f /usr/include/valgrind/memcheck.h ] || { echo "ct-check: valgrind/memcheck.h is missing" >&2; exit 2; }

# The crypto module with the same optimisation as the release build, so that what the compiler turns
# into branches is what is checked.
cc -std=gnu11 -O2 -g -DNETSDK_CT_CHECK -Wno-multichar -I"$root" -o "$work/ct_check" \
    "$root"/netsdk/crypto/*.c "$root/tests/netsdk/crypto/ctcheck/CtCheck.c"

# A fresh RSA-2048 key (e = 65537) for the private-key operation.
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$work/rsa.pem" 2>/dev/null
mapfile -t numbers < <(openssl pkey -in "$work/rsa.pem" -text -noout | python3 -c '
import re, sys
text = sys.stdin.read()
for name in ("prime1", "prime2", "exponent1", "exponent2", "coefficient"):
    block = re.search(name + r":\s*\n((?:\s+[0-9a-f:]+\n)+)", text).group(1)
    digits = re.sub(r"[^0-9a-f]", "", block).lstrip("0")
    print(digits if len(digits) % 2 == 0 else "0" + digits)
')
[ "${#numbers[@]}" -eq 5 ] || { echo "ct-check: could not read the RSA key" >&2; exit 2; }

valgrind --tool=memcheck --error-exitcode=1 --errors-for-leak-kinds=none --track-origins=yes \
    --quiet "$work/ct_check" "${numbers[@]}"
echo "ct-check: no secret-dependent branch or memory index found"
