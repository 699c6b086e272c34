#!/usr/bin/env bash
# Builds everything and runs every test: the plain build, then the same tests
# under the address and undefined-behaviour sanitizers.
# Usage: scripts/test.sh [--quick]   (--quick: plain build only)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
jobs=${PELTO_JOBS:-$(nproc)}

"$here/scripts/install-deps.sh"

step() {
  local name=$1; shift
  local start=$SECONDS
  echo "== $name"
  "$@"
  echo "== $name: $((SECONDS - start)) s"
}

build_and_test() {
  local dir=$1; shift
  cmake -S "$here" -B "$dir" -DPELTO_BENCH=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600
}

step "linux build and tests" build_and_test "$here/build"
if [ "${1:-}" != "--quick" ]; then
  step "linux tests under address and undefined-behaviour sanitizers" \
    build_and_test "$here/build-asan" -DPELTO_SANITIZE=address,undefined -DPELTO_BENCH=OFF
fi
