#!/usr/bin/env bash
# Signs a Windows file (pelto.exe, the MSI) in place with Authenticode, when
# PELTO_SIGN_CERT and PELTO_SIGN_KEY name a code-signing certificate and its
# key (PEM; PELTO_SIGN_PASS: the key's pass phrase, PELTO_SIGN_TIMESTAMP: a
# time-stamping server's URL). Without them it leaves the file as it is.
# Usage: scripts/sign-windows.sh FILE
set -euo pipefail
file=$1
if [ -z "${PELTO_SIGN_CERT:-}" ] || [ -z "${PELTO_SIGN_KEY:-}" ]; then
  exit 0
fi
args=(sign -certs "$PELTO_SIGN_CERT" -key "$PELTO_SIGN_KEY" -h sha256 -n "Varnoset-Pelto")
# The pass phrase through a file, never on the command line others can read.
if [ -n "${PELTO_SIGN_PASS:-}" ]; then
  pass_file=$(mktemp)
  trap 'rm -f "$pass_file"' EXIT
  printf '%s' "$PELTO_SIGN_PASS" >"$pass_file"
  args+=(-readpass "$pass_file")
fi
if [ -n "${PELTO_SIGN_TIMESTAMP:-}" ]; then args+=(-ts "$PELTO_SIGN_TIMESTAMP"); fi
osslsigncode "${args[@]}" -in "$file" -out "$file.signed" >/dev/null
mv "$file.signed" "$file"
