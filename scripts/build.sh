#!/usr/bin/env bash
# Builds the native tree (unit tests, sanitizers) and the Windows tree (the product exe,
# varo-stamp for Windows, the test-bed programs). BUILD_ROOT picks the output folder.
set -euo pipefail
cd "$(dirname "$0")/.."
root=${BUILD_ROOT:-build}
jobs=$(nproc)
cmake -S . -B "$root/native" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVARO_SANITIZE=ON -DVARO_WERROR=ON >/dev/null
cmake --build "$root/native" -j "$jobs"
echo "build: native tree ready after $SECONDS s"
# The Windows tree here is the test build: it also trusts the end-to-end tests' own authority
# (kept across runs, new certificates added as the tests need them) and says so in its version
# resource and its log, and it takes embedded settings only when signed by a test portal key
# (tests/keys). Both options are given on every configure; a tree configured without
# them is a release build (scripts/check_release.sh).
python3 tests/e2e/make_test_ca.py "$root/e2e-ca"
cmake -S . -B "$root/win" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DVARO_WERROR=ON -DVARO_TEST_BUILD=ON -DVARO_TEST_ROOT_CA="$PWD/$root/e2e-ca/ca.pem" \
  -DVARO_TEST_PAYLOAD_KEYS="$PWD/tests/keys/portal-test-keys.pem" >/dev/null
cmake --build "$root/win" -j "$jobs"
echo "build: Windows tree ready after $SECONDS s"
