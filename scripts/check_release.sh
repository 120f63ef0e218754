#!/usr/bin/env bash
# Builds the release twice and proves three things about it.
#
# It is reproducible: the release (varo-installer.exe, varo-stamp.exe, varo-msi-action.dll,
# varo-agent.msi, the native varo-stamp and build-info.txt) is built in two folders, the second
# from a copy of the source in another place, outside git (given SOURCE_DATE_EPOCH and the
# commit, as a rebuild from a source archive is), without the compiler cache and at idle
# priority; every file must be the same bytes, and each one that is not is named.
#
# It holds no test trust: not the end-to-end tests' root authority, not the test portal keys,
# not the test-build notice, and only KnownDLLs as load-time imports. The first release tree is
# configured as a test build and then reconfigured without the options, so a tree that once was
# a test build must drop the test authority and keys. The test build of scripts/build.sh must
# hold them all (so the check can fail) and differ from the release. A release without portal
# keys is allowed: the keys are the operator's (VARO_PAYLOAD_KEYS), and such a build logs that
# its settings are unauthenticated.
#
# `varo-stamp digest` finds the release's program digest in a stamped copy and in a signed and
# stamped copy, and it is the digest that osslsigncode computes and signs.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
root=${BUILD_ROOT:-build}
release="$root/release-1"
again="$root/release-2"
ca="$PWD/$root/e2e-ca/ca.pem"
[[ -f "$ca" ]] || python3 tests/e2e/make_test_ca.py "$root/e2e-ca" >/dev/null
# Warnings fail the release build as they fail the test build: compiled without the test
# options, the release is not quite the code scripts/build.sh has checked.
win_args=(-G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DVARO_WERROR=ON)
native_args=(-G Ninja -DCMAKE_BUILD_TYPE=Release -DVARO_WERROR=ON)
win_files=(varo-installer.exe varo-stamp.exe varo-msi-action.dll varo-agent.msi build-info.txt)
native_files=(varo-stamp build-info.txt)

# Runs a build step with its output in a log, shown only when it fails.
quietly() {
  local log=$1
  shift
  if ! "$@" >"$log" 2>&1; then
    cat "$log" >&2
    echo "check_release: failed: $*" >&2
    exit 1
  fi
  rm -f "$log"
}
build_release() {  # build_release SOURCE FOLDER
  quietly "$2.log" cmake --build "$2/win" --target varo-installer varo-stamp varo-msi -j "$(nproc)"
  quietly "$2.log" cmake -S "$1" -B "$2/native" "${native_args[@]}"
  quietly "$2.log" cmake --build "$2/native" --target varo-stamp -j "$(nproc)"
}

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

start=$SECONDS
cmake -S . -B "$release/win" "${win_args[@]}" -DVARO_TEST_BUILD=ON -DVARO_TEST_ROOT_CA="$ca" \
  -DVARO_TEST_PAYLOAD_KEYS="$PWD/tests/keys/portal-test-keys.pem" >/dev/null
# Reconfigured as someone would who wants a release of that tree: without the test options.
cmake -S . -B "$release/win" -DCMAKE_BUILD_TYPE=Release >/dev/null
build_release . "$release"
echo "check_release: release built in $release ($((SECONDS - start)) s)"

# The second build: the source as it is now (committed or not) in another folder, outside git.
start=$SECONDS
source_copy=$(mktemp -d)/varo
trap 'rm -rf "$(dirname "$source_copy")"' EXIT
rm -rf "$again"
mkdir -p "$source_copy"
git ls-files -z --cached --others --exclude-standard | tar --null --ignore-failed-read -T - -cf - 2>/dev/null |
  tar -xf - -C "$source_copy"
rm -rf "$source_copy/.git"
epoch=$(git log -1 --format=%ct)
commit=$(git rev-parse HEAD)
(
  renice -n 19 -p $BASHPID >/dev/null
  chrt --idle -p 0 $BASHPID 2>/dev/null || true
  export SOURCE_DATE_EPOCH=$epoch VARO_SOURCE_COMMIT=$commit CCACHE_DISABLE=1
  quietly "$again.log" cmake -S "$source_copy" -B "$again/win" "${win_args[@]}"
  build_release "$source_copy" "$again"
)
echo "check_release: built again in $again from $source_copy, at idle priority ($((SECONDS - start)) s)"

differ=()
for f in "${win_files[@]}"; do cmp -s "$release/win/$f" "$again/win/$f" || differ+=("win/$f"); done
for f in "${native_files[@]}"; do cmp -s "$release/native/$f" "$again/native/$f" || differ+=("native/$f"); done
if ((${#differ[@]})); then
  for f in "${differ[@]}"; do
    echo "check_release: $f differs between $release and $again (first difference: $(cmp "$release/$f" "$again/$f" 2>&1 | head -n 1))" >&2
  done
  echo "check_release: the release is not reproducible" >&2
  exit 1
fi
echo "check_release: both builds give the same bytes:"
(cd "$release" && sha256sum "${win_files[@]/#/win/}" "${native_files[@]/#/native/}" | sed 's/^/  /')

python3 - "$ca" "$release/win/varo-installer.exe" "$root/win/varo-installer.exe" tests/keys/portal-test-keys.pem <<'EOF'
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
    if test_build.read_bytes() == release.read_bytes():
        sys.exit(f"check_release: the test build {test_build} is the release's bytes")
    print(f"check_release: the test build {test_build} differs from the release, as it must "
          "(it holds the test authority, the test portal keys and the test-build notice)")
else:
    print(f"check_release: no test build at {test_build} to compare with the release")
print(f"check_release: {release} holds no test trust")
EOF
bash scripts/check_imports.sh "$release/win/varo-installer.exe"

# The program digest survives stamping and signing, and is what Authenticode signs.
tool="$release/native/varo-stamp"
exe="$release/win/varo-installer.exe"
scratch=$(dirname "$source_copy")
digest=$("$tool" digest "$exe" | cut -d' ' -f1)
"$tool" stamp --input "$exe" --output "$scratch/stamped.exe" --server https://portal.example --code k >/dev/null
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$scratch/key.pem" -out "$scratch/cert.pem" -days 2 \
  -subj "/CN=Release check" -addext extendedKeyUsage=codeSigning >/dev/null 2>&1
osslsigncode sign -certs "$scratch/cert.pem" -key "$scratch/key.pem" -n "Varo Installer" -h sha256 \
  -in "$exe" -out "$scratch/signed.exe" >/dev/null
"$tool" stamp --input "$scratch/signed.exe" --output "$scratch/signed-stamped.exe" --server https://portal.example \
  --code k >/dev/null
signed_digest=$(osslsigncode verify -CAfile "$scratch/cert.pem" -in "$scratch/signed-stamped.exe" 2>&1 |
  sed -n 's/^Current message digest *: *\([0-9A-F]*\).*/\1/p' | tr 'A-F' 'a-f')
for copy in stamped signed-stamped; do
  got=$("$tool" digest "$scratch/$copy.exe" | cut -d' ' -f1)
  [[ $got == "$digest" ]] || { echo "check_release: varo-stamp digest of the $copy copy is $got, not $digest" >&2; exit 1; }
done
[[ $signed_digest == "$digest" ]] ||
  { echo "check_release: the signature signs $signed_digest, varo-stamp digest says $digest" >&2; exit 1; }
echo "check_release: program digest of the release $digest (the same in its stamped and signed copies)"
