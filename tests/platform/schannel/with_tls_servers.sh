#!/usr/bin/env bash
# Runs the Windows TLS client test under Wine against real TLS servers on
# 127.0.0.1: `openssl s_server -rev` (answers each line reversed) with a
# certificate from a test CA made here: once with every version, once
# limited to TLS 1.2, once with a certificate that has expired, once with one
# meant for TLS clients only; and a TLS 1.2 server that asks to renegotiate.
#   with_tls_servers.sh WINE_RUN TEST.exe [ARGS...]
# The test finds them through PELTO_TLS_PORT, PELTO_TLS12_PORT,
# PELTO_TLS_EXPIRED_PORT, PELTO_TLS_CLIENT_ONLY_PORT,
# PELTO_TLS_RENEGOTIATE_PORT, PELTO_TLS_CA and
# PELTO_TLS_OTHER_CA (a CA that signed nothing the servers show), the files
# as Windows paths (Z:\...).
set -euo pipefail
wine_run=$1
shift

work=$(mktemp -d "${TMPDIR:-/tmp}/pelto-tls.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

quiet() { "$@" >"$work/openssl.log" 2>&1 || { cat "$work/openssl.log" >&2; exit 1; }; }

make_ca() {
  quiet openssl req -x509 -newkey rsa:2048 -nodes -days 2 -keyout "$work/$1.key" \
    -out "$work/$1.pem" -subj "/CN=Pelto test $1" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
}
make_ca ca
make_ca other-ca
quiet openssl req -newkey rsa:2048 -nodes -keyout "$work/server.key" -out "$work/server.csr" \
  -subj /CN=localhost
printf '%s\n' 'subjectAltName=DNS:localhost,IP:127.0.0.1' 'extendedKeyUsage=serverAuth' \
  'basicConstraints=CA:FALSE' >"$work/server.ext"
quiet openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" \
  -CAcreateserial -days 2 -extfile "$work/server.ext" -out "$work/server.pem"
# The same name, but meant for TLS clients only.
printf '%s\n' 'subjectAltName=DNS:localhost,IP:127.0.0.1' 'extendedKeyUsage=clientAuth' \
  'basicConstraints=CA:FALSE' >"$work/client-only.ext"
quiet openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" \
  -CAcreateserial -days 2 -extfile "$work/client-only.ext" -out "$work/client-only.pem"
# -days -1: valid until a day before it was made.
quiet openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" \
  -CAcreateserial -days -1 -extfile "$work/server.ext" -out "$work/expired.pem"

# Starts a server on a port the system picks; sets `port` once it listens.
port=""
start_server() {
  local name=$1 certificate=$2
  shift 2
  # The log exists before the server starts: the background job opens it
  # only once it runs, and a look before that must read "not yet".
  : >"$work/$name.log"
  openssl s_server -rev -accept 127.0.0.1:0 -cert "$work/$certificate" -key "$work/server.key" \
    "$@" </dev/null >"$work/$name.log" 2>&1 &
  pids+=($!)
  wait_for_port "$name"
}

# Sets `port` once the server whose log is $work/$1.log listens.
wait_for_port() {
  local name=$1 i
  port=""
  for ((i = 0; i < 300; i++)); do
    port=$(sed -n 's/^ACCEPT 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/$name.log" || true)
    [ -n "$port" ] && break
    kill -0 "${pids[-1]}" 2>/dev/null || break
    sleep 0.1
  done
  if [ -z "$port" ]; then
    echo "openssl s_server ($name) did not start:" >&2
    cat "$work/$name.log" >&2
    exit 1
  fi
}
start_server any server.pem
PELTO_TLS_PORT=$port
start_server tls12 server.pem -tls1_2
PELTO_TLS12_PORT=$port
start_server expired expired.pem
PELTO_TLS_EXPIRED_PORT=$port
start_server client-only client-only.pem
PELTO_TLS_CLIENT_ONLY_PORT=$port

# A TLS 1.2 server that asks to renegotiate once a client's handshake is
# done: s_server does that when "r" arrives on its standard input, which the
# watcher below types once the log shows the session's cipher.
mkfifo "$work/renegotiate.in"
exec 3<>"$work/renegotiate.in"
: >"$work/renegotiate.log"
openssl s_server -accept 127.0.0.1:0 -cert "$work/server.pem" -key "$work/server.key" -tls1_2 \
  <&3 >"$work/renegotiate.log" 2>&1 &
pids+=($!)
wait_for_port renegotiate
PELTO_TLS_RENEGOTIATE_PORT=$port
(
  for ((i = 0; i < 6000; i++)); do
    if grep -q '^CIPHER is' "$work/renegotiate.log"; then
      printf 'r\n' >&3
      exit 0
    fi
    sleep 0.1
  done
) &
pids+=($!)

windows_path() { printf 'Z:%s' "${1//\//\\}"; }
PELTO_TLS_CA=$(windows_path "$work/ca.pem")
PELTO_TLS_OTHER_CA=$(windows_path "$work/other-ca.pem")
export PELTO_TLS_PORT PELTO_TLS12_PORT PELTO_TLS_EXPIRED_PORT PELTO_TLS_CLIENT_ONLY_PORT \
  PELTO_TLS_RENEGOTIATE_PORT PELTO_TLS_CA PELTO_TLS_OTHER_CA

status=0
"$wine_run" "$@" || status=$?
exit "$status"
