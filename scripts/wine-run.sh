#!/usr/bin/env bash
# Runs a Windows executable under Wine; CMake uses it as the emulator of the
# MinGW build, so ctest and add_custom_command can start .exe files.
# The Wine prefix is made once, under a lock, so that parallel test runs do
# not each start their own first-time set-up.
set -euo pipefail
wine=${PELTO_WINE:-/usr/lib/wine/wine64}
export WINEPREFIX=${WINEPREFIX:-${HOME:-/tmp}/.wine-pelto}
export WINEDEBUG=${WINEDEBUG:--all}
# No Mono or Gecko install prompts: console programs need neither.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
export WINEARCH=win64

# The registry files appear only when wineserver saves them, so readiness is
# marked by a file of our own.
ready="$WINEPREFIX/.pelto-ready"
if [ ! -f "$ready" ]; then
  mkdir -p "$(dirname "$WINEPREFIX")"
  (
    flock 9
    if [ ! -f "$ready" ]; then
      "$wine" wineboot --init >/dev/null 2>&1
      touch "$ready"
    fi
  ) 9>"$WINEPREFIX.lock"
fi
exec "$wine" "$@"
