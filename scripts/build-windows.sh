#!/usr/bin/env bash
# Cross-builds varkel.exe for 64-bit Windows with mingw-w64.
#
#   bash scripts/build-windows.sh     -> build/windows/dist/varkel.exe, with the zbar and libpng
#                                        DLLs, which `otp qr_scan` loads when it first scans
#
# The libraries Debian ships for Linux only (OpenSSL, hidapi, libusb, utf8proc, libpng, zbar) are
# built from Debian's own source packages, fetched with apt through a private apt configuration
# (the system's sources, as deb-src; nothing else is downloaded). Each is built once per Debian version
# into a cache (VARKEL_WIN_CACHE, default ~/.cache/varkel-windows), so a second run only builds
# varkel itself. Header-only libraries (CLI11, fmt) come from the system's packages. Installs what
# it needs with apt when run as root.
#
# Environment: JOBS (build jobs, default 2); VARKEL_WIN_CACHE; WIN_BUILD (default build/windows);
# WIN_BUILD_TYPE (default RelWithDebInfo, as the Linux build: GCC 12 at -O3 warns falsely of
# overlapping copies inside the standard library; the copy in dist/ is stripped).
set -euo pipefail
# The whole script is one block, read before it runs: editing the file during a long build
# cannot change what the running build does.
{
cd "$(dirname "$0")/.."
ROOT=$PWD

JOBS="${JOBS:-2}"
CACHE="${VARKEL_WIN_CACHE:-$HOME/.cache/varkel-windows}"
BUILD="${WIN_BUILD:-build/windows}"
BUILD_TYPE="${WIN_BUILD_TYPE:-RelWithDebInfo}"
HOST=x86_64-w64-mingw32
PREFIX="$CACHE/prefix"
TOOLCHAIN="$ROOT/cmake/mingw-w64-x86_64.cmake"

log() { echo "== $*"; }

# --- the tools -----------------------------------------------------------------------------------
packages=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  mingw-w64-tools libz-mingw-w64-dev dpkg-dev cmake ninja-build pkg-config make perl
  libcli11-dev libfmt-dev ccache)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  log "installing ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then
    echo "run as root, or install: ${missing[*]}" >&2
    exit 1
  fi
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# --- Debian's source packages through a private apt configuration ----------------------------------
APT_DIR="$CACHE/apt"
mkdir -p "$APT_DIR/lists/partial" "$CACHE/src" "$CACHE/stamps" "$PREFIX/lib/pkgconfig" "$PREFIX/include"
apt_opts=(-o "Dir::Etc::SourceList=$APT_DIR/sources.sources" -o "Dir::Etc::SourceParts=/dev/null"
  -o "Dir::State::Lists=$APT_DIR/lists" -o "Dir::Cache=$APT_DIR/cache" -o "APT::Sandbox::User=root")

# The system's own stanzas (deb822 or one-line form), as deb-src.
write_sources() {
  local out="$APT_DIR/sources.sources"
  : >"$out"
  if compgen -G "/etc/apt/sources.list.d/*.sources" >/dev/null; then
    # shellcheck disable=SC2016
    awk 'BEGIN { RS = ""; ORS = "\n\n" } /Types:[^\n]*deb/ { sub(/Types:[^\n]*/, "Types: deb-src"); print }' \
      /etc/apt/sources.list.d/*.sources >>"$out"
  fi
  if [ -f /etc/apt/sources.list ]; then
    sed -n 's/^deb \(\[[^]]*\] \)\?\([^ ]*\) \([^ ]*\) \(.*\)$/Types: deb-src\nURIs: \2\nSuites: \3\nComponents: \4\n/p' \
      /etc/apt/sources.list >>"$out"
  fi
  [ -s "$out" ] || { echo "no apt sources found in /etc/apt" >&2; exit 1; }
}

apt_updated=
# fetch SOURCE BINARY: unpacks Debian's source package SOURCE (with Debian's patches applied) under
# $CACHE/src and sets SRC_DIR and SRC_VERSION. The version is the one the Linux build uses (that
# of the installed binary package BINARY) when the archive still serves it, else the newest the
# archive serves.
fetch() {
  local name=$1 binary=$2
  if [ -z "$apt_updated" ]; then
    write_sources
    mkdir -p "$APT_DIR/cache/archives/partial"
    apt-get "${apt_opts[@]}" update -qq
    apt_updated=1
  fi
  local installed versions
  installed=$(dpkg-query -W -f='${source:Version}' "$binary" 2>/dev/null || true)
  versions=$( (echo "$installed"
    apt-cache "${apt_opts[@]}" showsrc "$name" | sed -n 's/^Version: //p' | sort -V -r) | grep . | awk '!seen[$0]++')
  [ -n "$versions" ] || { echo "no source package $name" >&2; exit 1; }
  for SRC_VERSION in $versions; do
    local dir="$CACHE/src/$name-$SRC_VERSION"
    if [ -d "$dir/unpacked" ]; then
      SRC_DIR="$dir/unpacked"
      return 0
    fi
    rm -rf "$dir"
    mkdir -p "$dir"
    if (cd "$dir" && apt-get "${apt_opts[@]}" source -qq "$name=$SRC_VERSION" >"$dir/fetch.log" 2>&1); then
      local top
      top=$(find "$dir" -mindepth 1 -maxdepth 1 -type d | head -n 1)
      mv "$top" "$dir/unpacked"
      SRC_DIR="$dir/unpacked"
      return 0
    fi
    echo "   $name $SRC_VERSION is not served; trying another" >&2
    rm -rf "$dir"
  done
  echo "no version of the source package $name could be fetched" >&2
  exit 1
}

# built NAME VERSION: true when NAME at VERSION is already in the cache.
built() { [ -f "$CACHE/stamps/$1_$2" ]; }
mark_built() {
  rm -f "$CACHE/stamps/$1"_*
  touch "$CACHE/stamps/$1_$2"
}

pc_file() {  # pc_file NAME DESCRIPTION VERSION LIBS [CFLAGS]
  cat >"$PREFIX/lib/pkgconfig/$1.pc" <<EOF
prefix=$PREFIX
libdir=\${prefix}/lib
includedir=\${prefix}/include
Name: $1
Description: $2
Version: $3
Libs: -L\${libdir} $4
Cflags: -I\${includedir} ${5:-}
EOF
}

export CCACHE_BASEDIR="$CACHE" CCACHE_NOHASHDIR=1
CC="$HOST-gcc-posix"
CXX="$HOST-g++-posix"

build_openssl() {
  fetch openssl libssl-dev
  # The legacy provider (RC2, 3DES and the other ciphers of older PKCS#12 files) is built into
  # libcrypto, as no-module makes it; the stamp says so, so that a cache without it is rebuilt.
  built openssl "$SRC_VERSION+legacy" && return 0
  log "openssl $SRC_VERSION"
  (cd "$SRC_DIR" &&
    ./Configure mingw64 no-shared no-tests no-ui-console no-module \
      --cross-compile-prefix="$HOST-" --prefix="$PREFIX" --libdir=lib >/dev/null &&
    make -s clean >/dev/null &&  # objects of an earlier configuration would be kept as they are
    make -s -j "$JOBS" build_libs >/dev/null &&
    make -s install_dev >/dev/null)
  mark_built openssl "$SRC_VERSION+legacy"
}

build_hidapi() {
  fetch hidapi libhidapi-dev
  built hidapi "$SRC_VERSION" && return 0
  log "hidapi $SRC_VERSION"
  rm -rf "$SRC_DIR/build-win"
  cmake -S "$SRC_DIR" -B "$SRC_DIR/build-win" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" \
    -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF -DCMAKE_INSTALL_PREFIX="$PREFIX" >/dev/null
  cmake --build "$SRC_DIR/build-win" -j "$JOBS" >/dev/null
  cmake --install "$SRC_DIR/build-win" >/dev/null
  mark_built hidapi "$SRC_VERSION"
}

build_libusb() {
  fetch libusb-1.0 libusb-1.0-0-dev
  built libusb "$SRC_VERSION" && return 0
  log "libusb $SRC_VERSION"
  (cd "$SRC_DIR" && { [ -x configure ] || autoreconf -fi >/dev/null; } &&
    ./configure -q --host="$HOST" CC="$CC" --prefix="$PREFIX" --enable-static --disable-shared \
      --disable-udev --disable-examples-build --disable-tests-build &&
    make -s -j "$JOBS" >/dev/null && make -s install >/dev/null)
  mark_built libusb "$SRC_VERSION"
}

# utf8proc is one C file, built as its header's defaults configure it. (inih's source is not
# served by Debian's archive for this release: the Windows build reads Config.ini with the
# program's own reader, which the Linux tests hold to inih's reading.)
build_utf8proc() {
  fetch utf8proc libutf8proc-dev
  built utf8proc "$SRC_VERSION" && return 0
  log "utf8proc $SRC_VERSION"
  local o="$SRC_DIR/build-win"
  mkdir -p "$o"
  "$CC" -O2 -DUTF8PROC_STATIC -c "$SRC_DIR/utf8proc.c" -o "$o/utf8proc.o"
  "$HOST-ar" rcs "$PREFIX/lib/libutf8proc.a" "$o/utf8proc.o"
  cp "$SRC_DIR/utf8proc.h" "$PREFIX/include/"
  pc_file libutf8proc "Unicode normalization" "${SRC_VERSION%%-*}" -lutf8proc -DUTF8PROC_STATIC
  mark_built utf8proc "$SRC_VERSION"
}

# libpng as a DLL beside varkel.exe (the screen scan loads it when it first reads a file), with
# zlib (Debian's mingw package) linked into it.
build_libpng() {
  fetch libpng1.6 libpng-dev
  built libpng "$SRC_VERSION" && return 0
  log "libpng $SRC_VERSION"
  rm -rf "$SRC_DIR/build-win"
  cmake -S "$SRC_DIR" -B "$SRC_DIR/build-win" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" \
    -DCMAKE_BUILD_TYPE=Release -DPNG_SHARED=ON -DPNG_STATIC=OFF -DPNG_TESTS=OFF -DPNG_EXECUTABLES=OFF \
    -DZLIB_LIBRARY=/usr/$HOST/lib/libz.a -DZLIB_INCLUDE_DIR=/usr/$HOST/include \
    -DCMAKE_SHARED_LINKER_FLAGS="-static-libgcc" -DCMAKE_INSTALL_PREFIX="$PREFIX" >/dev/null
  cmake --build "$SRC_DIR/build-win" -j "$JOBS" >/dev/null
  cmake --install "$SRC_DIR/build-win" >/dev/null
  mark_built libpng "$SRC_VERSION"
}

# zlib is Debian's mingw package; libpng's pkg-config file asks for it by name.
zlib_pc() {
  cat >"$PREFIX/lib/pkgconfig/zlib.pc" <<EOF
Name: zlib
Description: zlib compression library (Debian's mingw-w64 package)
Version: $(dpkg-query -W -f='${Version}' libz-mingw-w64-dev)
Libs: -L/usr/$HOST/lib -lz
Cflags: -I/usr/$HOST/include
EOF
}

# Header-only libraries: only their own folders of the system's headers, never /usr/include.
header_only() {
  mkdir -p "$PREFIX/include"
  ln -sfn /usr/include/CLI "$PREFIX/include/CLI"
  ln -sfn /usr/include/fmt "$PREFIX/include/fmt"
}

# zbar's image scanner as libzbar-0.dll (`otp qr_scan` loads it when it first scans), built with
# the symbologies Debian enables (scripts/windows/zbar-config.h) and, for the text of QR codes,
# the iconv of scripts/windows/iconv.c over Windows' code pages: mingw-w64 has no iconv. No
# video, window or processor: varkel only scans pictures.
build_zbar() {
  fetch zbar libzbar-dev
  local own
  # Our own files and this recipe are part of what is cached.
  own=$( (cat "$ROOT/scripts/windows/iconv.h" "$ROOT/scripts/windows/iconv.c" "$ROOT/scripts/windows/zbar-config.h"
    declare -f build_zbar) | sha256sum | cut -c1-12)
  built zbar "$SRC_VERSION+$own" && return 0
  log "zbar $SRC_VERSION"
  local o="$SRC_DIR/build-win" v major minor patch
  rm -rf "$o"
  mkdir -p "$o" "$PREFIX/bin"
  cp "$ROOT/scripts/windows/zbar-config.h" "$o/config.h"
  v=${SRC_VERSION#*:}
  IFS=. read -r major minor patch <<<"${v%%-*}"
  local flags=(-O2 -I"$o" -I"$ROOT/scripts/windows" -I"$SRC_DIR/include" -I"$SRC_DIR/zbar"
    -DZBAR_VERSION_MAJOR="$major" -DZBAR_VERSION_MINOR="$minor" -DZBAR_VERSION_PATCH="${patch:-0}")
  local objs=() f
  for f in config.c error.c symbol.c image.c convert.c refcnt.c img_scanner.c scanner.c decoder.c misc.c \
    video.c video/null.c decoder/ean.c decoder/databar.c decoder/code128.c decoder/code93.c decoder/code39.c \
    decoder/codabar.c decoder/i25.c decoder/qr_finder.c qrcode/qrdec.c qrcode/qrdectxt.c qrcode/rs.c \
    qrcode/isaac.c qrcode/bch15_5.c qrcode/binarize.c qrcode/util.c sqcode.c decoder/sq_finder.c; do
    "$CC" "${flags[@]}" -w -c "$SRC_DIR/zbar/$f" -o "$o/${f//\//_}.o"
    objs+=("$o/${f//\//_}.o")
  done
  "$CC" -O2 -Wall -Wextra -Werror -I"$ROOT/scripts/windows" -c "$ROOT/scripts/windows/iconv.c" -o "$o/iconv.o"
  # -static: the thread library inside the DLL too, so that it needs nothing beside it.
  "$CC" -shared -static -o "$PREFIX/bin/libzbar-0.dll" "${objs[@]}" "$o/iconv.o" -Wl,--no-undefined
  rm -rf "$PREFIX/include/zbar" "$PREFIX/include/zbar.h"
  cp -r "$SRC_DIR/include/zbar.h" "$SRC_DIR/include/zbar" "$PREFIX/include/"
  pc_file zbar "bar code reader (the image scanner, loaded at run time)" "${v%%-*}" ""
  mark_built zbar "$SRC_VERSION+$own"
}

log "libraries (cache: $CACHE)"
build_openssl
build_hidapi
build_libusb
build_utf8proc
zlib_pc
build_libpng
header_only
build_zbar

# --- varkel ------------------------------------------------------------------------------------------
log "varkel.exe ($BUILD_TYPE, $BUILD)"
export PKG_CONFIG_LIBDIR="$PREFIX/lib/pkgconfig"
unset PKG_CONFIG_PATH
export CCACHE_BASEDIR="$ROOT"
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DCMAKE_BUILD_TYPE="$BUILD_TYPE" \
  -DVARKEL_WIN_PREFIX="$PREFIX" -DVARKEL_TESTS=OFF -DVARKEL_BENCH=OFF -DVARKEL_WERROR=ON >/dev/null
cmake --build "$BUILD" -j "$JOBS" --target varkel

dist="$BUILD/dist"
rm -rf "$dist"
mkdir -p "$dist"
"$HOST-strip" -o "$dist/varkel.exe" "$BUILD/src/varkel.exe"
cp "$PREFIX"/bin/libpng16*.dll "$PREFIX"/bin/libzbar-0.dll "$dist/"
log "done: $dist"
ls -l "$dist"
exit
}
