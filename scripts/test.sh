#!/usr/bin/env bash
# Builds everything and runs every test: the Linux Release build (what a
# packager builds), the same tests under the address and undefined-behaviour
# sanitizers, and the Windows build with its tests under Wine. Every step
# treats compiler warnings as errors.
# Usage: scripts/test.sh [--quick] [--only linux|sanitizers|windows]
#   --quick  the Linux Release build and its tests only
#   --only   one of the three steps
#   PELTO_BUILD_ROOT  where the build directories go (default: the repository)
#   PELTO_JOBS        parallel jobs (default: the number of processors)
#   PELTO_TEST_JOBS   tests run at once (default: twice PELTO_JOBS)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
jobs=${PELTO_JOBS:-$(nproc)}
# The end-to-end tests spend most of their time waiting on the agent's own
# pauses and timers, not on a processor: twice as many at once as there are
# processors shortens the run without crowding them.
test_jobs=${PELTO_TEST_JOBS:-$((jobs * 2))}
build_root=${PELTO_BUILD_ROOT:-$here}

quick=0
only=""
while [ $# -gt 0 ]; do
  case $1 in
    --quick) quick=1 ;;
    --only)
      only=${2:-}
      shift
      ;;
    *)
      echo "usage: $0 [--quick] [--only linux|sanitizers|windows]" >&2
      exit 2
      ;;
  esac
  shift
done
case $only in
  "" | linux | sanitizers | windows) ;;
  *)
    echo "unknown step: $only" >&2
    exit 2
    ;;
esac
wanted() {
  if [ -n "$only" ]; then
    [ "$only" = "$1" ]
  else
    [ "$1" = linux ] || [ "$quick" -eq 0 ]
  fi
}

step() {
  local name=$1
  shift
  local start=$SECONDS
  echo "== $name"
  "$@"
  echo "== $name: $((SECONDS - start)) s"
}

build_and_test() {
  local dir=$1
  shift
  cmake -S "$here" -B "$dir" -DPELTO_WERROR=ON -DPELTO_BENCH=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$test_jobs" --timeout 600
}

# One wineserver for the whole run: without it every test executable waits
# about 3 seconds on pipes that Wine keeps open. It is ended on every way
# out, and with it any Windows process a failed test left behind.
wine_tests() {
  local dir=$1
  trap '"$here/scripts/wine-run.sh" --server-stop' EXIT
  "$here/scripts/wine-run.sh" --server-start
  ctest --test-dir "$dir" --output-on-failure -j "$test_jobs" --timeout 600
  "$here/scripts/wine-run.sh" --server-stop
  trap - EXIT
}

windows_build() {
  local dir=$1
  cmake -S "$here" -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$here/cmake/mingw-w64.cmake" \
    -DPELTO_WERROR=ON -DPELTO_BENCH=OFF >/dev/null
  cmake --build "$dir" -j "$jobs"
}

windows_build_and_test() {
  local dir=$build_root/build-windows
  step "windows dependencies" "$here/scripts/install-windows-deps.sh"
  step "windows build" windows_build "$dir"
  step "windows tests under wine" wine_tests "$dir"
  # The MSI and the zip, signed with a throw-away certificate, and the MSI
  # installed, upgraded and removed under Wine in a prefix of its own.
  step "windows packages signed" "$here/tests/packaging/signing_test.sh" "$dir"
  step "windows installer under wine" "$here/tests/packaging/msi_test.sh" "$dir"
}

"$here/scripts/install-deps.sh"
# The Debian package of the Release build, checked the way an operator meets
# it: contents, lintian, and install, upgrade, remove and purge in a
# throw-away root.
debian_package() {
  local deb
  deb=$("$here/scripts/package-deb.sh" "$build_root/build" | tail -n1)
  "$here/tests/packaging/deb_test.sh" "$deb"
}

if wanted linux; then
  step "linux release build and tests" build_and_test "$build_root/build" -DCMAKE_BUILD_TYPE=Release
  step "debian package" debian_package
fi
if wanted sanitizers; then
  step "linux tests under address and undefined-behaviour sanitizers" \
    build_and_test "$build_root/build-asan" -DPELTO_SANITIZE=address,undefined -DPELTO_BENCH=OFF
fi
if wanted windows; then
  step "windows build and tests under wine" windows_build_and_test
fi
