#!/usr/bin/env bash
# Proves the signing path: the Windows packages built with a throw-away
# code-signing certificate carry Authenticode signatures that verify
# against it (pelto.exe inside the zip, and the MSI), and a file signed
# with another certificate does not.
# Usage: tests/packaging/signing_test.sh BUILD_DIR   (the Windows build)
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
build=$(realpath "$1")
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
certificate() {
  openssl req -x509 -newkey rsa:3072 -nodes -keyout "$work/$1.key" -out "$work/$1.pem" -days 2 \
    -subj "/CN=Varnoset-Pelto test $1" -addext extendedKeyUsage=codeSigning \
    -addext keyUsage=critical,digitalSignature 2>/dev/null
}
certificate signer
certificate stranger

msi=$(PELTO_SIGN_CERT=$work/signer.pem PELTO_SIGN_KEY=$work/signer.key \
  "$here/scripts/package-windows.sh" "$build" "$work/out" | tail -n1)
(cd "$work" && unzip -q "$work"/out/*.zip)
exe=$(find "$work" -path "*/varnoset-pelto-*/pelto.exe" | head -n1)
for file in "$msi" "$exe"; do
  osslsigncode verify -CAfile "$work/signer.pem" -in "$file" >"$work/verify.log" 2>&1 ||
    { cat "$work/verify.log"; fail "no valid signature on $file"; }
  if osslsigncode verify -CAfile "$work/stranger.pem" -in "$file" >/dev/null 2>&1; then
    fail "$file verifies against a certificate that did not sign it"
  fi
done
echo "signing: ok"
