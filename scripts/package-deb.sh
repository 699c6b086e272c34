#!/usr/bin/env bash
# Builds the Debian package varnoset-pelto_<version>_<arch>.deb from the
# Release build in build/ (made here when missing), and prints its path.
# Usage: scripts/package-deb.sh [BUILD_DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${PELTO_BUILD_ROOT:-$here}/build}
jobs=${PELTO_JOBS:-$(nproc)}

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release -DPELTO_WERROR=ON >/dev/null
fi
# Only what the package holds is built: without this, packing would first
# build every target, the tests and benchmarks included.
cmake -S "$here" -B "$build" -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON >/dev/null
cmake --build "$build" -j "$jobs" --target pelto pelto_manual pelto_debian_changelog
rm -f "$build"/varnoset-pelto_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
ls "$build"/varnoset-pelto_*.deb
