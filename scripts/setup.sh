#!/usr/bin/env bash
# Installs everything the builds and tests need on a fresh Debian 12 machine (run as root).
# Quiet and quick when everything is already there.
set -euo pipefail
packages=(
  cmake ninja-build g++ clang-16 libclang-rt-16-dev
  g++-mingw-w64-x86-64-posix mingw-w64-tools
  wine wine64 xvfb x11-apps imagemagick xdotool
  python3 python3-pytest python3-pytest-xdist python3-pefile python3-cryptography
  nlohmann-json3-dev libtomlplusplus-dev googletest libgtest-dev libgmock-dev
  libssl-dev openssl osslsigncode
  wixl msitools gir1.2-libmsi-1.0 python3-gi
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
