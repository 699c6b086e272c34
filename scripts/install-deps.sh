#!/usr/bin/env bash
# Installs what the Linux build and tests need, from Debian's packages only.
# Safe to run again: it installs only what is missing.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

packages=(
  cmake g++ make pkg-config git clang libclang-rt-14-dev
  libre2-dev libsimdjson-dev nlohmann-json3-dev libfmt-dev zlib1g-dev uuid-dev libmsgpack-cxx-dev libssl-dev
  libcpp-httplib-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3-jsonschema
  # The Debian package: packing, checking, and its test's throw-away root.
  dpkg-dev fakeroot lintian adduser util-linux iproute2
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  $sudo apt-get update -qq || true
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi

# valijson: header-only, but its package depends on ~100 packages for JSON
# adapters we do not use; unpack its headers instead.
dest="$here/third_party/valijson"
if [ ! -f "$dest/include/valijson/validator.hpp" ]; then
  tmp=$(mktemp -d)
  trap 'rm -rf "$tmp"' EXIT
  (cd "$tmp" && apt-get download libvalijson-dev >/dev/null)
  dpkg-deb -x "$tmp"/libvalijson-dev_*.deb "$tmp/x"
  mkdir -p "$dest"
  rm -rf "$dest/include"
  cp -r "$tmp/x/usr/include" "$dest/include"
  echo "valijson headers unpacked into $dest/include"
fi
