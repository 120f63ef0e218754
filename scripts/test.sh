#!/usr/bin/env bash
# Runs every test: set-up, both builds, the header rule, native unit tests (with sanitizers),
# short fuzz runs, and the end-to-end tests of the real exe under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
# Each phase ends with the seconds it took and the total so far: where the time goes, in CI's
# log as well.
phase_name="" phase_start=$SECONDS
phase() {
  [[ -z $phase_name ]] || echo "== $phase_name: $((SECONDS - phase_start)) s (total $SECONDS s)"
  phase_name=$1 phase_start=$SECONDS
  [[ -z $phase_name ]] || echo "== $phase_name"
}
trap 'phase ""' EXIT
phase "set-up"
bash scripts/setup.sh
phase "header and layer rules"
bash scripts/check_headers.sh
bash scripts/check_layers.sh
phase "builds"
bash scripts/build.sh
root=${BUILD_ROOT:-build}
phase "load-time imports are KnownDLLs only"
bash scripts/check_imports.sh "$root/win/varo-installer.exe"
phase "a release build holds no test trust"
bash scripts/check_release.sh
phase "unit tests"
# One process for all of them: ctest's process per test spent most of its time starting
# sanitized processes (a minute and a half against a quarter of a minute).
"$root/native/unit_tests" --gtest_brief=1
phase "fuzz (short runs)"
bash scripts/fuzz.sh "${FUZZ_SECONDS:-10}"
phase "end-to-end under Wine"
python3_sys=/usr/bin/python3
# The slowest tests are listed at the end: where the suite's time goes.
VARO_BUILD="$PWD/$root" "$python3_sys" -m pytest -q --durations=15 tests/e2e "$@"
