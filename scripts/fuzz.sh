#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for the given number of seconds.
#   bash scripts/fuzz.sh 600      # a longer run
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
root=${BUILD_ROOT:-build}
shopt -s nullglob
targets=(tests/fuzz/*_fuzz.cc)
if ((${#targets[@]} == 0)); then echo "no fuzz targets"; exit 0; fi
# g++ with clang's libFuzzer runtime (clang 14 cannot compile std::expected; see native.cmake).
CC=gcc CXX=g++ cmake -S . -B "$root/fuzz" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARO_FUZZ=ON >/dev/null
for src in "${targets[@]}"; do
  name=$(basename "$src" .cc)
  cmake --build "$root/fuzz" --target "$name" -j "$(nproc)" >/dev/null
  corpus="$root/fuzz/corpus-$name"
  mkdir -p "$corpus"
  seeds="tests/fuzz/seeds/$name"
  [[ -d "$seeds" ]] && cp -n "$seeds"/* "$corpus"/ 2>/dev/null || true
  echo "fuzzing $name for ${seconds}s"
  "$root/fuzz/$name" -max_total_time="$seconds" -use_value_profile=1 -print_final_stats=0 "$corpus" 2>"$root/fuzz/$name.log" ||
    { tail -50 "$root/fuzz/$name.log"; exit 1; }
done
