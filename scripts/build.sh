#!/usr/bin/env bash
# Builds for the test command: the native tree (unit tests, sanitizers) and the Windows tree (the
# product exe, varo-stamp for Windows, the MSI, the test-bed programs). BUILD_ROOT picks the
# output folder.
#   bash scripts/build.sh              everything the tests run
#   bash scripts/build.sh --main-job   only what the main job runs: from the Windows tree the
#                                      product and the test bed's programs, and varo-stamp built
#                                      natively without sanitizers in <build root>/tool
set -euo pipefail
cd "$(dirname "$0")/.."
root=${BUILD_ROOT:-build}
jobs=$(nproc)
what=${1:-all}
if [[ $what == --main-job ]]; then
  # Unoptimised and without debug information: the quickest to compile, and the tool has little
  # work to do.
  cmake -S . -B "$root/tool" -G Ninja -DCMAKE_BUILD_TYPE= -DVARO_WERROR=ON >/dev/null
  cmake --build "$root/tool" --target varo-stamp -j "$jobs"
  echo "build: varo-stamp ready after $SECONDS s"
else
  cmake -S . -B "$root/native" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVARO_SANITIZE=ON -DVARO_WERROR=ON >/dev/null
  cmake --build "$root/native" -j "$jobs"
  echo "build: native tree ready after $SECONDS s"
fi
# The Windows tree here is the test build: it also trusts the end-to-end tests' own authority
# (kept across runs, new certificates added as the tests need them) and says so in its version
# resource and its log, and it takes embedded settings only when signed by a test portal key
# (tests/keys). Both options are given on every configure; a tree configured without
# them is a release build (scripts/check_release.sh).
python3 tests/e2e/make_test_ca.py "$root/e2e-ca"
cmake -S . -B "$root/win" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DVARO_WERROR=ON -DVARO_TEST_BUILD=ON -DVARO_TEST_ROOT_CA="$PWD/$root/e2e-ca/ca.pem" \
  -DVARO_TEST_PAYLOAD_KEYS="$PWD/tests/keys/portal-test-keys.pem" >/dev/null
if [[ $what == --main-job ]]; then
  cmake --build "$root/win" --target varo-bed -j "$jobs"
else
  cmake --build "$root/win" -j "$jobs"
fi
echo "build: Windows tree ready after $SECONDS s"
