#!/usr/bin/env bash
# Installs every Debian package that the build, the package and the tests need. Safe to run again.
set -euo pipefail

PACKAGES=(
  autoconf
  automake
  binutils-mingw-w64-x86-64
  clang
  cmake
  dpkg-dev
  fonts-wqy-microhei
  g++
  g++-mingw-w64-x86-64-posix
  gcc
  gcc-mingw-w64-x86-64-posix
  googletest
  icoutils
  libc6-dev
  libclang-rt-14-dev
  libopencc-data
  librsvg2-bin
  librime-bin
  librime-dev
  libsodium-dev
  libtool
  locales
  make
  mingw-w64-x86-64-dev
  ninja-build
  nlohmann-json3-dev
  rime-data-luna-pinyin
  rime-data-terra-pinyin
  rime-essay
  rime-prelude
  openssl
  python3
  unzip
  wine
  wine64
  xauth
  xvfb
  xz-utils
  zlib1g-dev
)

# The glossary is generated with Node.js and npm. The machine image may bring its own Node.js; only when
# there is none is Debian's installed.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  PACKAGES+=(nodejs npm)
fi

missing=()
for package in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
