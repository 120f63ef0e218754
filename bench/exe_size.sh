#!/usr/bin/env bash
# Size of the stamped release varo-installer.exe and its largest parts (not a timed test).
# Builds the release tree ($BUILD_ROOT/release: no test authority), stamps a copy with a
# portal-sized payload using varo-stamp, and prints the breakdown from the linker map.
#   bash bench/exe_size.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=${BUILD_ROOT:-build}
jobs=$(nproc)
cmake -S . -B "$root/release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake >/dev/null
cmake --build "$root/release" --target varo-installer -j "$jobs" >/dev/null
stamp_tool="$root/native/varo-stamp"
if [[ ! -x "$stamp_tool" ]]; then
  cmake -S . -B "$root/native" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVARO_SANITIZE=ON >/dev/null
  cmake --build "$root/native" --target varo-stamp -j "$jobs" >/dev/null
fi
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
"$stamp_tool" stamp --input "$root/release/varo-installer.exe" --output "$out/varo-installer.exe" \
  --server "https://portal.example.com/" --site "3f2b6c1e-8d4a-4f0e-9b7a-2c5d1e6f8a90" \
  --code "ek_7Qm2Vx9Lr4Tn8Wp3Zs6Yb1Hc5Jd0Kf" --key tests/keys/portal-test-a.key.pem >/dev/null
python3 bench/exe_size.py "$out/varo-installer.exe" "$root/release/varo-installer.map" 1500000
