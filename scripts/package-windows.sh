#!/usr/bin/env bash
# Builds the Windows packages from the cross build in build-windows/ (see the
# README): varnoset-pelto-<version>.msi and varnoset-pelto-<version>.zip
# (pelto.exe, the example configuration, the README) in OUT_DIR, and prints
# the MSI's path. pelto.exe and the MSI are signed when a certificate is
# given (see scripts/sign-windows.sh).
# Usage: scripts/package-windows.sh [BUILD_DIR [OUT_DIR]]
#   PELTO_MSI_VERSION  the MSI's version instead of the project's (tests build
#                      a higher one to try an upgrade)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${PELTO_BUILD_ROOT:-$here}/build-windows}
out=${2:-$build/packages}
exe=$build/pelto.exe
[ -f "$exe" ] || { echo "no $exe: build the Windows target first" >&2; exit 1; }

# The project's numbers: an MSI version has no pre-release part.
version=$(sed -n 's/^project(varnoset_pelto VERSION \([0-9.]*\) .*/\1/p' "$here/CMakeLists.txt")
[ -n "$version" ] || { echo "no version in CMakeLists.txt" >&2; exit 1; }
msi_version=${PELTO_MSI_VERSION:-$version}

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
x86_64-w64-mingw32-strip -o "$stage/pelto.exe" "$exe"
"$here/scripts/sign-windows.sh" "$stage/pelto.exe"
cp "$here/packaging/windows/conf.json" "$stage/conf.json"
cp "$here/README.md" "$stage/README.md"

mkdir -p "$out"
msi=$out/varnoset-pelto-$msi_version.msi
# wixl takes sources relative to the working directory.
(cd "$stage" && wixl -a x64 -D Version="$msi_version" -D Exe=pelto.exe -D Readme=README.md \
  -D Conf=conf.json -o "$stage/pelto.msi" "$here/packaging/windows/varnoset-pelto.wxs")
# What wixl cannot say: the example configuration is permanent (16) and
# never overwritten (128), beside 64-bit (256); the old product is removed
# right after InstallValidate; the public properties pass into an elevated
# installation.
msibuild "$stage/pelto.msi" -q \
  "UPDATE InstallExecuteSequence SET Sequence = 1401 WHERE Action = 'RemoveExistingProducts'"
msibuild "$stage/pelto.msi" -q "UPDATE Component SET Attributes = 400 WHERE Component = 'ExampleConfiguration'"
secure=$(msiinfo export "$stage/pelto.msi" Property | awk -F'\t' '$1 == "SecureCustomProperties" {print $2}')
msibuild "$stage/pelto.msi" -q \
  "UPDATE Property SET Value = '${secure:+$secure;}BASEDIR;CONFFILE;SERVICEACCOUNT' WHERE Property = 'SecureCustomProperties'"
"$here/scripts/sign-windows.sh" "$stage/pelto.msi"
mv "$stage/pelto.msi" "$msi"

zip_dir=$stage/varnoset-pelto-$msi_version
mkdir "$zip_dir"
cp "$stage/pelto.exe" "$stage/conf.json" "$stage/README.md" "$zip_dir/"
rm -f "$out/varnoset-pelto-$msi_version.zip"
(cd "$stage" && zip -qr "$out/varnoset-pelto-$msi_version.zip" "varnoset-pelto-$msi_version")
echo "$msi"
