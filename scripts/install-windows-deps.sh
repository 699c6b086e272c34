#!/usr/bin/env bash
# Prepares the Windows cross build (cmake/mingw-w64.cmake): the MinGW-w64
# toolchain, Wine and zlib from Debian's packages, and static MinGW builds of
# RE2, simdjson, fmt and GoogleTest made from Debian's own source packages,
# since Debian ships no MinGW builds of them.
# Safe to run again: each step is skipped when its result is already there.
#   PELTO_MINGW_SRC     where source packages are unpacked (default third_party/mingw-src)
#   PELTO_MINGW_PREFIX  where the libraries are installed (default third_party/mingw-prefix)
#   PELTO_MINGW_JOBS    parallel compile jobs (default 2)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
src_dir=${PELTO_MINGW_SRC:-$here/third_party/mingw-src}
prefix=${PELTO_MINGW_PREFIX:-$here/third_party/mingw-prefix}
jobs=${PELTO_MINGW_JOBS:-2}
toolchain=$here/cmake/mingw-w64.cmake
stamps=$prefix/.stamps

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

step_start=0
begin() {
  step_start=$(date +%s%N)
  echo "== $1"
}
end() {
  local ms=$((($(date +%s%N) - step_start) / 1000000))
  printf '== %s: %d.%d s\n' "$1" $((ms / 1000)) $((ms % 1000 / 100))
}

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

# --- Debian packages -------------------------------------------------------
begin "packages"
packages=(
  g++-mingw-w64-x86-64 wine64 libz-mingw-w64-dev
  cmake make dpkg-dev
  googletest nlohmann-json3-dev libmsgpack-cxx-dev
  unicode-data python3-six
  # The TLS servers the Windows TLS test runs against.
  openssl
  # The MSI, the zip and their Authenticode signatures.
  wixl msitools osslsigncode zip unzip binutils-mingw-w64-x86-64
)
missing=()
for p in "${packages[@]}"; do
  installed "$p" || missing+=("$p")
done
updated=0
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  $sudo apt-get update -qq
  updated=1
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi
end "packages"

# Header-only msgpack-cxx: a copy of Debian's headers in the prefix, as for
# nlohmann_json below (used with MSGPACK_NO_BOOST, so Boost's headers are not
# needed). It needs no source package, so it comes before them.
if [ ! -f "$stamps/msgpack_cxx" ]; then
  begin "msgpack_cxx"
  mkdir -p "$prefix/include" "$stamps"
  rm -rf "$prefix/include/msgpack" "$prefix/include/msgpack.hpp"
  cp -r /usr/include/msgpack "$prefix/include/msgpack"
  cp /usr/include/msgpack.hpp "$prefix/include/msgpack.hpp"
  touch "$stamps/msgpack_cxx"
  end "msgpack_cxx"
fi

# --- Debian source packages ------------------------------------------------
# The source archive is the one the machine's binary packages come from.
begin "sources"
deb_src=/etc/apt/sources.list.d/pelto-deb-src.sources
if [ ! -f "$deb_src" ]; then
  $sudo tee "$deb_src" >/dev/null <<'EOF'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
  updated=0
fi

mkdir -p "$src_dir" "$stamps"
# Unpacks a source package once; prints its directory. A fetch cut short
# leaves no stamp, and its leftovers are cleared before the next try.
fetch_source() {
  local name=$1 dir
  if [ ! -f "$src_dir/.fetched-$name" ]; then
    if [ "$updated" -eq 0 ]; then
      $sudo apt-get update -qq >&2
      updated=1
    fi
    rm -rf "$src_dir/$name"-* "$src_dir/$name"_*
    (cd "$src_dir" && apt-get source -qq "$name" >&2)
    touch "$src_dir/.fetched-$name"
  fi
  dir=$(find "$src_dir" -mindepth 1 -maxdepth 1 -type d -name "$name-*" | head -n1)
  [ -n "$dir" ] || { echo "no source tree for $name in $src_dir" >&2; exit 1; }
  echo "$dir"
}
re2_src=$(fetch_source re2)
simdjson_src=$(fetch_source simdjson)
fmt_src=$(fetch_source fmtlib)
httplib_src=$(fetch_source cpp-httplib)
end "sources"

# --- Libraries -------------------------------------------------------------
# Builds a CMake project for the cross target and installs it into the prefix.
build() {
  local name=$1 source=$2
  shift 2
  if [ -f "$stamps/$name" ]; then
    echo "== $name: already installed"
    return
  fi
  begin "$name"
  local build_dir=$src_dir/build-$name
  rm -rf "$build_dir"
  cmake -S "$source" -B "$build_dir" -G "Unix Makefiles" \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DPELTO_MINGW_PREFIX="$prefix" \
    -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" \
    -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
    -DBUILD_SHARED_LIBS=OFF \
    "$@" >"$build_dir.log" 2>&1 || { tail -n 30 "$build_dir.log"; exit 1; }
  cmake --build "$build_dir" -j"$jobs" >>"$build_dir.log" 2>&1 || { tail -n 30 "$build_dir.log"; exit 1; }
  cmake --install "$build_dir" >>"$build_dir.log" 2>&1 || { tail -n 30 "$build_dir.log"; exit 1; }
  rm -rf "$build_dir"
  touch "$stamps/$name"
  end "$name"
}

# Debian's RE2 source leaves out the generated Unicode and Perl class tables;
# they are made from unicode-data the way Debian's own build makes them.
for table in perl_groups unicode_casefold unicode_groups; do
  out=$re2_src/re2/$table.cc
  [ -s "$out" ] && continue
  if [ "$table" = perl_groups ]; then
    perl "$re2_src/re2/make_perl_groups.pl" >"$out.tmp"
  else
    (cd "$re2_src/re2" && python3 "make_$table.py") >"$out.tmp"
  fi
  mv "$out.tmp" "$out"
done
build re2 "$re2_src" -DRE2_BUILD_TESTING=OFF
build simdjson "$simdjson_src" -DSIMDJSON_DEVELOPER_MODE=OFF -DSIMDJSON_ENABLE_THREADS=ON
build fmt "$fmt_src" -DFMT_TEST=OFF -DFMT_DOC=OFF -DFMT_FUZZ=OFF
# GoogleTest's own threading layer on Windows uses Win32 primitives; keeping
# pthreads out makes the library agree with the headers the tests compile.
build googletest /usr/src/googletest -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON -Dgtest_disable_pthreads=ON

# Header-only nlohmann_json: a copy of Debian's header and CMake config, so
# that its include directory is the prefix rather than /usr/include.
if [ ! -f "$stamps/nlohmann_json" ]; then
  begin "nlohmann_json"
  mkdir -p "$prefix/include" "$prefix/share/cmake"
  rm -rf "$prefix/include/nlohmann" "$prefix/share/cmake/nlohmann_json"
  cp -r /usr/include/nlohmann "$prefix/include/nlohmann"
  cp -r /usr/share/cmake/nlohmann_json "$prefix/share/cmake/nlohmann_json"
  touch "$stamps/nlohmann_json"
  end "nlohmann_json"
fi

# Header-only cpp-httplib: the source package's single header, which holds
# the implementation that Debian's binary package compiles into a library.
# Beside valijson's headers rather than in the prefix, as the Linux build
# takes the library from its package instead.
httplib_dest=$here/third_party/cpp-httplib/include
if [ ! -f "$httplib_dest/httplib.h" ]; then
  begin "cpp_httplib"
  mkdir -p "$httplib_dest"
  cp "$httplib_src/httplib.h" "$httplib_dest/httplib.h"
  end "cpp_httplib"
fi

echo "MinGW prefix ready: $prefix"
