#!/usr/bin/env bash
# Installs every Debian package varkel needs to build, run and test.
# Idempotent and non-interactive: safe on a fresh Debian 12 machine and in CI.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config clang
  libcli11-dev libinih-dev libfmt-dev libutf8proc-dev
  libgtest-dev libgmock-dev googletest
  libhidapi-dev libusb-1.0-0-dev libpcsclite-dev libudev-dev
  libssl-dev libzbar-dev libx11-dev libxext-dev libpng-dev
  pcscd vsmartcard-vpcd libfido2-dev opensc oathtool openssl qrencode xvfb zbar-tools
  util-linux procps
  libedit-dev nlohmann-json3-dev dpkg-dev fakeroot
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 mingw-w64-tools
  libz-mingw-w64-dev wine64
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
