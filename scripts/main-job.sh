#!/usr/bin/env bash
# The main job: builds what it runs, starts the test portal serving the test agent, stamps a copy
# of the installer as the portal would, and runs a real console install of it under Wine,
# showing what it prints (ending in INSTALL_OK), its exit status, the service and its log.
# Everything it starts (portal, Wine server, the installed service) is stopped on the way out.
#   BUILD_ROOT=build-x bash scripts/main-job.sh
# With --support it shows an ad-hoc support session instead (scripts/support-demo.sh).
set -euo pipefail
job=${1:-}
cd "$(dirname "$0")/.."
repo=$PWD
root=${BUILD_ROOT:-build}
if [[ -z ${VARO_PORTAL_URL:-} ]]; then
  # Each phase's seconds: where a fresh machine's time to the first INSTALL_OK goes.
  start=$(date +%s)
  bash scripts/setup.sh
  VARO_MAIN_JOB_SET_UP=$(date +%s)
  echo "== main job: set-up took $((VARO_MAIN_JOB_SET_UP - start)) s"
  bash scripts/build.sh --main-job
  VARO_MAIN_JOB_BUILT=$(date +%s)
  echo "== main job: the build took $((VARO_MAIN_JOB_BUILT - VARO_MAIN_JOB_SET_UP)) s"
  export VARO_MAIN_JOB_SET_UP VARO_MAIN_JOB_BUILT
  # The rest of the job runs again in this script on a Windows machine of the test bed: the
  # job's own Wine prefix with the stand-ins, one Wine server, a private X display and the test
  # portal, all stopped when the script ends (tests/e2e/bed/session.py). A support session
  # starts from a machine where the agent was never installed (a persistent agent, which an
  # earlier run leaves in this prefix, refuses a one-time support install).
  fresh=()
  if [[ $job == --support ]]; then fresh=(--fresh); fi
  PYTHONPATH="$repo/tests/e2e" exec /usr/bin/python3 -m bed.session --build "$root" \
    --prefix "$root/main-job-prefix" "${fresh[@]}" -- bash "$repo/scripts/main-job.sh" "$@"
fi

url=$VARO_PORTAL_URL
machine_ready=$(date +%s)
[[ -z ${VARO_MAIN_JOB_BUILT:-} ]] ||
  echo "== main job: the test machine (Wine prefix, server, display, portal) took $((machine_ready - VARO_MAIN_JOB_BUILT)) s"
work="$repo/$root/main-job"
# varo-stamp as the main job builds it (scripts/build.sh --main-job): natively, without sanitizers.
stamp_tool="$root/tool/varo-stamp"
mkdir -p "$work"

if [[ $job == --support ]]; then
  source scripts/support-demo.sh
  if support_session_demo; then echo; echo "== main job: the support session ran and ended"; exit 0; fi
  echo; echo "== main job: the support session did not run as it should"; exit 1
fi

stamped="$work/varo-installer.exe"
# The test build takes only settings signed with one of its test portal keys (tests/keys).
echo "== stamping $stamped"
"$stamp_tool" stamp --input "$root/win/varo-installer.exe" --output "$stamped" \
  --server "$url" --site "main-job-site" --code "main-job-demo-key" --support-mode persistent \
  --key tests/keys/portal-test-a.key.pem
"$stamp_tool" show "$stamped"

status=0
run() {
  echo
  echo "== wine varo-installer.exe $*"
  status=0
  # Output to files: the Wine server's services must not inherit a pipe we wait on.
  wine "$stamped" "$@" >"$work/stdout" 2>"$work/stderr" </dev/null || status=$?
  echo "-- standard output:"
  cat "$work/stdout"
  echo "-- standard error:"
  cat "$work/stderr"
  echo "-- exit status: $status"
}

# The window parts: a window run that cannot start, and (after the console run) a window install.
source scripts/window-install-demo.sh
run --help
run_dismissing_box --support-mode Persistent
run --non-interactive
install_status=$status
last=$(tr -d '\r' <"$work/stdout" | tail -n 1)
now=$(date +%s)
echo "== main job: the console install took $((now - machine_ready)) s${VARO_MAIN_JOB_SET_UP:+; its result came $((now - VARO_MAIN_JOB_SET_UP)) s after set-up}"

echo
echo "== the service after the install"
wine sc.exe queryex VaroAgent </dev/null 2>&1 | tr -d '\r' || true
echo "== C:\\Program Files\\Varo"
ls -l "$WINEPREFIX/drive_c/Program Files/Varo" || true

log="$WINEPREFIX/drive_c/ProgramData/Varo/installer.log"
echo
echo "== C:\\ProgramData\\Varo\\installer.log ($(wc -c <"$log" 2>/dev/null || echo missing) bytes)"
[[ -f "$log" ]] && cat "$log"

# The same stamped installer as a double-click runs it: the installation terminal.
window_install_demo

echo
if [[ $install_status -eq 0 && $last == INSTALL_OK && $window_status -eq 0 && $window_last == INSTALL_OK ]]; then
  echo "== main job: the console and the window install ended with INSTALL_OK (screenshot: $work/window-install.png)"
  exit 0
fi
echo "== main job: an install did not succeed (console: exit status $install_status, last line: $last;" \
  "window: exit status $window_status, last line: $window_last)"
exit 1
