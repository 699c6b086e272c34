#!/usr/bin/env bash
# Checks the MSI under Wine the way an operator uses it: a silent install
# with the base directory as a property, the service registered and started,
# pelto.exe answering -version, the example configuration in the base
# directory; a major upgrade to a rebuilt MSI of a higher version keeping an
# edited configuration; uninstall removing the service and leaving the data.
# Usage: tests/packaging/msi_test.sh BUILD_DIR   (the Windows build)
# What Wine cannot show: Windows' own service manager (recovery actions, the
# virtual account and its rights), access lists, Explorer's view of the file
# version, and a signature checked against Windows' trust store.
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
build=$(realpath "$1")
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
work=$(mktemp -d)
# A prefix of its own: the tests' shared one has services of its own.
export WINEPREFIX=$work/prefix
wine() { "$here/scripts/wine-run.sh" "$@"; }
cleanup() {
  wine --server-stop
  rm -rf "$work"
}
trap cleanup EXIT
# A persistent server: the service lives between the commands below.
wine --server-start

msi=$("$here/scripts/package-windows.sh" "$build" "$work/old" | tail -n1)
newer=$(PELTO_MSI_VERSION=99.0.0 "$here/scripts/package-windows.sh" "$build" "$work/new" | tail -n1)
base_windows='C:\pelto-base\'
base=$WINEPREFIX/drive_c/pelto-base
program="$WINEPREFIX/drive_c/Program Files/Varnoset-Pelto/pelto.exe"
service_exists() { wine sc query Varnoset-Pelto 2>/dev/null | grep -q SERVICE_NAME; }

wine msiexec /i "$(wine winepath -w "$msi" | tr -d "\r")" /qn BASEDIR="$base_windows" || fail "silent install"
[ -f "$program" ] || fail "pelto.exe is not under Program Files"
wine "$program" -version | grep -q "^Varnoset-Pelto " || fail "pelto.exe -version"
[ -f "$base/conf.json" ] || fail "no example configuration in the base directory"
service_exists || fail "the service is not registered"
# Started by the installer, with the base directory given: the agent's own
# log appears there.
for _ in $(seq 600); do
  [ -f "$base/logs.txt" ] && break
  sleep 0.1
done
[ -f "$base/logs.txt" ] || fail "the service did not start"

sed -i 's/"machine_id": ""/"machine_id": "edited"/' "$base/conf.json"
wine msiexec /i "$(wine winepath -w "$newer" | tr -d "\r")" /qn BASEDIR="$base_windows" || fail "upgrade"
grep -q '"edited"' "$base/conf.json" || fail "the upgrade replaced the configuration"
service_exists || fail "the upgrade lost the service"
[ -f "$program" ] || fail "the upgrade lost pelto.exe"

wine msiexec /x "$(wine winepath -w "$newer" | tr -d "\r")" /qn || fail "uninstall"
! service_exists || fail "uninstall left the service"
[ ! -f "$program" ] || fail "uninstall left pelto.exe"
grep -q '"edited"' "$base/conf.json" || fail "uninstall took the configuration"
[ -f "$base/logs.txt" ] || fail "uninstall took the data"
echo "msi: ok"
