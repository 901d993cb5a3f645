#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what building, running and testing tgafilter need on a fresh
# Debian machine. Run as root (or with sudo available).
set -euo pipefail

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
export DEBIAN_FRONTEND=noninteractive

packages=(
  cmake make g++ pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libcli11-dev nlohmann-json3-dev libspng-dev libdeflate-dev libimagequant-dev
  python3 python3-pil python3-pytest python3-numpy imagemagick libstb-dev
  python3-venv python3-pip python3-setuptools python3-wheel
  clang libclang-rt-14-dev llvm valgrind binutils
  libgdk-pixbuf-2.0-dev libgdk-pixbuf2.0-bin shared-mime-info
  qtbase5-dev qt6-base-dev
  qt5-image-formats-plugins qt6-image-formats-plugins kimageformat-plugins
  clang-format-14 clang-tidy-14
)
# The 32-bit Windows build and its tests under Wine (GoogleTest cross-built
# from the sources of the googletest package).
windows_packages=(g++-mingw-w64-i686 wine wine32:i386 googletest)

want_windows=1
for arg in "$@"; do
  case "$arg" in
    --no-windows) want_windows=0 ;;
  esac
done

if [ "$want_windows" = 1 ] && ! dpkg --print-foreign-architectures | grep -qx i386; then
  $SUDO dpkg --add-architecture i386
fi
$SUDO apt-get update -q
if [ "$want_windows" = 1 ]; then
  $SUDO apt-get install -y -q "${packages[@]}" "${windows_packages[@]}"
else
  $SUDO apt-get install -y -q "${packages[@]}"
fi
