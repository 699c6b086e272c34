#!/usr/bin/env bash
# Runs a Windows executable under Wine; CMake uses it as the emulator of the
# MinGW build, so ctest and add_custom_command can start .exe files.
#   wine-run.sh PROGRAM.exe [ARGS...]
#   wine-run.sh --server-start   keep one wineserver up for a whole ctest run
#   wine-run.sh --server-stop    end it, and every Windows process it still has
# The Wine prefix is made once, under a lock, so that parallel test runs do
# not each start their own first-time set-up.
set -euo pipefail
wine=${PELTO_WINE:-/usr/lib/wine/wine64}
# Debian's wineserver wrapper forces -p0; the server binary takes -p as given.
wineserver=${PELTO_WINESERVER:-/usr/lib/wine/wineserver64}
export WINEPREFIX=${WINEPREFIX:-${HOME:-/tmp}/.wine-pelto}
export WINEDEBUG=${WINEDEBUG:--all}
# No Mono or Gecko install prompts: console programs need neither.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
export WINEARCH=win64

if [ "${1:-}" = --server-stop ]; then
  "$wineserver" -k 2>/dev/null || true
  exit 0
fi

# The registry files appear only when wineserver saves them, so readiness is
# marked by a file of our own.
ready="$WINEPREFIX/.pelto-ready"
if [ ! -f "$ready" ]; then
  mkdir -p "$(dirname "$WINEPREFIX")"
  (
    flock 9
    if [ ! -f "$ready" ]; then
      "$wine" wineboot --init >/dev/null 2>&1
      # Let the set-up's own short-lived server finish writing the prefix.
      "$wineserver" -w
      touch "$ready"
    fi
  ) 9>"$WINEPREFIX.lock"
fi
if [ "${1:-}" = --server-start ]; then
  # A server already up for this prefix was started by a program and is not
  # persistent: it ends a few seconds after the last ordinary program, and
  # ends every service it runs with it, without a stop. A service under
  # test would then live only while some command runs, and the next
  # command's new server would start it afresh (Wine starts the automatic
  # services with each server). That server is replaced by a persistent one.
  if ! "$wineserver" -p 2>/dev/null; then
    "$wineserver" -k 2>/dev/null || true
    "$wineserver" -w
    "$wineserver" -p
  fi
  # Wine's background services start with the first program and keep its
  # stdout and stderr. Started by a test, they would hold ctest's pipes open
  # until the server ends, and ctest waits for those to close.
  "$wine" wineboot </dev/null >/dev/null 2>&1
  exit 0
fi
exec "$wine" "$@"
