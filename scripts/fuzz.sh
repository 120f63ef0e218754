#!/usr/bin/env bash
# Builds the libFuzzer targets with clang-16 (edge coverage and AddressSanitizer over the whole
# portable code) and runs each for the given number of seconds.
#   bash scripts/fuzz.sh 600      # a longer run
#   bash scripts/fuzz.sh --build  # only builds them
# A failing input is kept as $BUILD_ROOT/fuzz/crash-* (see the target's .log).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
root=${BUILD_ROOT:-build}
tree="$root/fuzz"
shopt -s nullglob
targets=(tests/fuzz/*_fuzz.cc)
if ((${#targets[@]} == 0)); then echo "no fuzz targets"; exit 0; fi
# A tree configured with another compiler cannot be switched in place.
if [[ -f "$tree/CMakeCache.txt" ]] && ! grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=.*clang++-16$' "$tree/CMakeCache.txt"; then
  rm -rf "$tree"
fi
CC=clang-16 CXX=clang++-16 cmake -S . -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARO_FUZZ=ON >/dev/null
names=()
for src in "${targets[@]}"; do names+=("$(basename "$src" .cc)"); done
# varo_core first and on its own: every portable source must compile with clang, whether or not
# a target reaches it.
cmake --build "$tree" --target varo_core -j "$(nproc)" >/dev/null
cmake --build "$tree" --target "${names[@]}" -j "$(nproc)" >/dev/null
[[ $seconds != --build ]] || exit 0
# One target a core at a time: the runs are independent, each with its own corpus and log.
fuzz_one() {
  local name=$1 corpus="$tree/corpus-$1" seeds="tests/fuzz/seeds/$1"
  mkdir -p "$corpus"
  [[ -d "$seeds" ]] && cp -n "$seeds"/* "$corpus"/ 2>/dev/null || true
  (cd "$tree" && "./$name" -max_total_time="$seconds" -use_value_profile=1 -print_final_stats=1 \
    "corpus-$name" 2>"$name.log")
}
jobs_at_once=$(nproc)
for ((i = 0; i < ${#names[@]}; i += jobs_at_once)); do
  batch=("${names[@]:i:jobs_at_once}")
  pids=()
  for name in "${batch[@]}"; do
    echo "fuzzing $name for ${seconds}s"
    fuzz_one "$name" & pids+=($!)
  done
  failed=()
  for j in "${!batch[@]}"; do wait "${pids[$j]}" || failed+=("${batch[$j]}"); done
  for name in "${failed[@]}"; do tail -50 "$tree/$name.log"; done
  ((${#failed[@]} == 0)) || exit 1
  for name in "${batch[@]}"; do
    echo -n "$name: "
    grep -h '^stat::number_of_executed_units\|^cov:\|#[0-9]*.*DONE' "$tree/$name.log" | tail -2 | tr '\n' ' '; echo
  done
done
