#!/usr/bin/env bash
# The main job: builds everything, stamps a copy of the installer as the portal would, and runs
# that copy under Wine, showing what it prints, its exit status and its log.
#   BUILD_ROOT=build-x bash scripts/main-job.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=${BUILD_ROOT:-build}
bash scripts/setup.sh
bash scripts/build.sh

work="$PWD/$root/main-job"
mkdir -p "$work"
export WINEPREFIX="$PWD/$root/main-job-prefix" WINEDEBUG=-all WINEARCH=win64
# No Mono/Gecko dialogs when the prefix is made.
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY
if [[ ! -f "$WINEPREFIX/system.reg" ]]; then
  echo "== making the Wine prefix $WINEPREFIX"
  wineboot -i >/dev/null 2>&1
fi
# One server for all runs; stopped on the way out whatever happens.
wineserver -p
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT

stamped="$work/varo-installer.exe"
echo "== stamping $stamped"
"$root/native/varo-stamp" stamp --input "$root/win/varo-installer.exe" --output "$stamped" \
  --server "http://127.0.0.1:9/" --site "main-job-site" --code "main-job-demo-key" --support-mode persistent
"$root/native/varo-stamp" show "$stamped"

run() {
  echo
  echo "== wine varo-installer.exe $*"
  local rc=0
  # Output to files: the Wine server's services must not inherit a pipe we wait on.
  wine "$stamped" "$@" >"$work/stdout" 2>"$work/stderr" </dev/null || rc=$?
  echo "-- standard output:"
  cat "$work/stdout"
  echo "-- standard error:"
  cat "$work/stderr"
  echo "-- exit status: $rc"
}

run --help
run --non-interactive
run --support-mode Persistent

log="$WINEPREFIX/drive_c/ProgramData/Varo/installer.log"
echo
echo "== C:\\ProgramData\\Varo\\installer.log ($(wc -c <"$log" 2>/dev/null || echo missing) bytes)"
[[ -f "$log" ]] && cat "$log"
exit 0
