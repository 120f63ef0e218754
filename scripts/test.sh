#!/usr/bin/env bash
# Runs every test: set-up, both builds, the header rule, native unit tests (with sanitizers),
# short fuzz runs, and the end-to-end tests of the real exe under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/check_headers.sh
bash scripts/check_layers.sh
bash scripts/build.sh
root=${BUILD_ROOT:-build}
echo "== load-time imports are KnownDLLs only"
bash scripts/check_imports.sh "$root/win/varo-installer.exe"
echo "== a release build holds no test trust"
bash scripts/check_release.sh
echo "== unit tests"
# One process for all of them: ctest's process per test spent most of its time starting
# sanitized processes (a minute and a half against a quarter of a minute).
"$root/native/unit_tests" --gtest_brief=1
echo "== fuzz (short runs)"
bash scripts/fuzz.sh "${FUZZ_SECONDS:-10}"
echo "== end-to-end under Wine"
python3_sys=/usr/bin/python3
# The slowest tests are listed at the end: where the suite's time goes.
VARO_BUILD="$PWD/$root" "$python3_sys" -m pytest -q --durations=15 tests/e2e "$@"
