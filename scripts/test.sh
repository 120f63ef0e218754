#!/usr/bin/env bash
# Runs every test: set-up, both builds, the header rule, native unit tests (with sanitizers),
# the end-to-end tests of the real exe under Wine, a release build that must hold no test trust,
# and short fuzz runs.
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

# The release builds (the product compiled twice more) and the build of the fuzz targets need only
# the CPU that the tests leave idle: the end-to-end tests spend much of their time waiting for
# Wine and for the product's own timers. They run beside the tests, one after the other, at the
# lowest priority (the tests' processes always come first), and are waited for after them. The
# fuzz runs themselves are timed, so they get the machine to themselves.
beside_the_tests() {
  renice -n 19 -p $$ >/dev/null
  chrt --idle -p 0 $$ || true
  local start=$SECONDS
  bash scripts/check_release.sh
  echo "release check: $((SECONDS - start)) s"
  start=$SECONDS
  bash scripts/fuzz.sh --build
  echo "fuzz targets built: $((SECONDS - start)) s"
}
export -f beside_the_tests
beside_log="$root/beside-the-tests.log"
# A session of its own, so that a run that ends early takes the whole of it down.
setsid --wait bash -c 'set -euo pipefail; beside_the_tests' >"$beside_log" 2>&1 &
beside=$!
trap 'kill -- -$beside 2>/dev/null || true; phase ""' EXIT

phase "unit tests"
# One process for all of them: ctest's process per test spent most of its time starting
# sanitized processes (a minute and a half against a quarter of a minute).
"$root/native/unit_tests" --gtest_brief=1
phase "end-to-end under Wine"
python3_sys=/usr/bin/python3
# The slowest tests are listed at the end: where the suite's time goes. A failure here still
# lets the release check and the fuzz runs say how they went.
# Whole modules run beside each other, each worker on a Windows machine of its own (prefix
# <build root>/e2e-prefix-gwN, its own Wine server and X display): the tests mostly wait for Wine
# and for the product's timers, so more workers than cores pay, up to the point where the
# machines' own start-up and Wine's CPU share no longer do (E2E_WORKERS overrides; 0 runs them
# one after the other in one prefix). A module's fixtures stay on one worker (--dist loadfile).
# One after the other by default: on two cores with the release builds beside them, four workers
# finished the end-to-end phase in 11 minutes instead of 17, but the run is bound by CPU and the
# window tests that drive the mouse lost a wait to the load in one run of five.
e2e_workers=${E2E_WORKERS:-0}
parallel=()
((e2e_workers == 0)) || parallel=(-n "$e2e_workers" --dist loadfile)
e2e_status=0
VARO_BUILD="$PWD/$root" "$python3_sys" -m pytest -q --durations=15 "${parallel[@]}" tests/e2e "$@" || e2e_status=$?
phase "the release built twice, the same bytes, no test trust; fuzz targets built (beside the tests; waiting for them)"
beside_status=0
wait "$beside" || beside_status=$?
cat "$beside_log"
((beside_status == 0)) || { echo "the release check or the fuzz build failed (status $beside_status)"; exit 1; }
phase "fuzz (short runs)"
bash scripts/fuzz.sh "${FUZZ_SECONDS:-10}"
exit "$e2e_status"
