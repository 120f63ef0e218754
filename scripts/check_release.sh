#!/usr/bin/env bash
# Builds a release varo-installer.exe the way a release is configured and proves that it holds
# no test trust: not the end-to-end tests' root authority, not the test portal keys, not the
# test-build notice, and only KnownDLLs as load-time imports. The release tree is first
# configured as a test build and then reconfigured without the options, so a tree that once was
# a test build must drop the test authority and keys. The test build of scripts/build.sh must
# hold them all (so the check can fail). A release without portal keys is allowed: the keys are
# the operator's (VARO_PAYLOAD_KEYS), and such a build logs that its settings are unauthenticated.
set -euo pipefail
cd "$(dirname "$0")/.."
root=${BUILD_ROOT:-build}
release="$root/release"
ca="$PWD/$root/e2e-ca/ca.pem"
[[ -f "$ca" ]] || python3 tests/e2e/make_test_ca.py "$root/e2e-ca" >/dev/null
# Warnings fail the release build as they fail the test build: compiled without the test
# options, the release is not quite the code scripts/build.sh has checked.
win_args=(-G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DVARO_WERROR=ON)

# The test authority alone, without the test-build option, is refused.
refused="$root/release-refused"
rm -rf "$refused"
if cmake -S . -B "$refused" "${win_args[@]}" -DVARO_TEST_ROOT_CA="$ca" >"$root/release-refused.log" 2>&1; then
  echo "check_release: VARO_TEST_ROOT_CA without VARO_TEST_BUILD=ON was accepted" >&2
  exit 1
fi
grep -q "VARO_TEST_BUILD=ON" "$root/release-refused.log" ||
  { cat "$root/release-refused.log" >&2; echo "check_release: refused for another reason" >&2; exit 1; }
rm -rf "$refused" "$root/release-refused.log"

cmake -S . -B "$release" "${win_args[@]}" -DVARO_TEST_BUILD=ON -DVARO_TEST_ROOT_CA="$ca" \
  -DVARO_TEST_PAYLOAD_KEYS="$PWD/tests/keys/portal-test-keys.pem" >/dev/null
# Reconfigured as someone would who wants a release of that tree: without the test options.
cmake -S . -B "$release" -DCMAKE_BUILD_TYPE=Release >/dev/null
if ! cmake --build "$release" --target varo-installer -j "$(nproc)" >"$root/release-build.log" 2>&1; then
  cat "$root/release-build.log" >&2
  echo "check_release: the release build failed" >&2
  exit 1
fi
rm -f "$root/release-build.log"

python3 - "$ca" "$release/varo-installer.exe" "$root/win/varo-installer.exe" tests/keys/portal-test-keys.pem <<'EOF'
import base64, pathlib, re, sys

pem, release, test_build = sys.argv[1], pathlib.Path(sys.argv[2]), pathlib.Path(sys.argv[3])
body = re.search(rb"-----BEGIN CERTIFICATE-----(.*?)-----END CERTIFICATE-----", pathlib.Path(pem).read_bytes(), re.S)
der = base64.b64decode(b"".join(body.group(1).split()))
# The log notice is ASCII in the code; the version resource holds it in UTF-16.
notice = "test build: trusts a test root authority"
marks = {"test root authority (DER)": der, "test-build notice": notice.encode(),
         "test-build version resource": notice.encode("utf-16-le")}
# The test portal keys are compiled in as their points' X || Y: the last 64 bytes of each key's DER.
keys = re.findall(rb"-----BEGIN PUBLIC KEY-----(.*?)-----END PUBLIC KEY-----", pathlib.Path(sys.argv[4]).read_bytes(), re.S)
for n, key in enumerate(keys, 1):
    marks[f"test portal key {n}"] = base64.b64decode(b"".join(key.split()))[-64:]

def found(exe):
    data = exe.read_bytes()
    return [name for name, mark in marks.items() if mark in data]

bad = found(release)
if bad:
    sys.exit(f"check_release: the release exe {release} holds: {', '.join(bad)}")
if test_build.exists():
    # The test build must hold every mark the check looks for, or the check proves nothing; the
    # resource mark only once the exe has a version resource at all.
    expected = set(marks)
    if "VS_VERSION_INFO".encode("utf-16-le") not in test_build.read_bytes():
        expected.discard("test-build version resource")
    missing = expected - set(found(test_build))
    if missing:
        sys.exit(f"check_release: the test build {test_build} lacks: {', '.join(sorted(missing))}")
print(f"check_release: {release} holds no test trust")
EOF
bash scripts/check_imports.sh "$release/varo-installer.exe"
