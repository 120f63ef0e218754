#!/usr/bin/env bash
# The main job: builds everything, starts the test portal serving the test agent, stamps a copy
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
bash scripts/setup.sh
bash scripts/build.sh

work="$repo/$root/main-job"
mkdir -p "$work"
export WINEPREFIX="$repo/$root/main-job-prefix" WINEDEBUG=-all WINEARCH=win64
# The stand-ins for sc, tasklist, taskkill, powershell and schtasks must win over Wine's builtin tools; no
# Mono/Gecko dialogs when the prefix is made.
export WINEDLLOVERRIDES="sc.exe,tasklist.exe,taskkill.exe,powershell.exe,schtasks.exe=n;mscoree,mshtml="
# A private X display for the whole job, never the caller's: the Wine desktop takes its size
# from the display of the first program of the session, so a window run centres on the screen
# it is shown on only when every run of the job has that display.
rm -f "$work/xvfb-job-display"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/xvfb-job-display" </dev/null >/dev/null 2>&1 &
job_xvfb_pid=$!
for _ in $(seq 100); do [[ -s $work/xvfb-job-display ]] && break; sleep 0.1; done
export DISPLAY=":$(tr -d '\n' <"$work/xvfb-job-display")"
portal_pid=
server_started=
cleanup() {
  if [[ -n $server_started ]]; then
    # The agent service starts with automatic start: stop it before the server goes.
    wine sc.exe stop VaroAgent >/dev/null 2>&1 </dev/null || true
    wineserver -k >/dev/null 2>&1 || true
  fi
  if [[ -n $portal_pid ]]; then kill "$portal_pid" 2>/dev/null || true; wait "$portal_pid" 2>/dev/null || true; fi
  kill "$job_xvfb_pid" 2>/dev/null || true
}
trap cleanup EXIT
# The prefix is this job's own. A new one is made without the persistent server, which is then
# stopped: a prefix initialised while that server runs ends up with two service managers
# answering in turn (a service created through one is missing in the other).
mkdir -p "$WINEPREFIX"
server_started=1
if [[ ! -f "$WINEPREFIX/system.reg" ]]; then
  echo "== making the Wine prefix $WINEPREFIX"
  wineboot -i </dev/null >/dev/null 2>&1
  wineserver -k </dev/null >/dev/null 2>&1 || true
  wineserver -w </dev/null >/dev/null 2>&1 || true
fi
# One server for all runs, with no pipe of ours, so its services never hold a pipe a caller
# waits on.
wineserver -p </dev/null >/dev/null 2>&1 || true

system32="$WINEPREFIX/drive_c/windows/system32"
for tool in sc tasklist taskkill powershell schtasks; do
  cp "$root/win/winbed/$tool.exe" "$system32/$tool.exe.tmp" && mv -f "$system32/$tool.exe.tmp" "$system32/$tool.exe"
done
# The installer takes PowerShell from its own folder, as Windows ships it.
ps_dir="$system32/WindowsPowerShell/v1.0"
mkdir -p "$ps_dir"
cp "$root/win/winbed/powershell.exe" "$ps_dir/powershell.exe.tmp" && mv -f "$ps_dir/powershell.exe.tmp" "$ps_dir/powershell.exe"
wine cmd.exe /c exit </dev/null >/dev/null 2>&1 || true  # waits for the prefix's own start-up

echo "== starting the test portal"
rm -f "$work/portal-url"
(cd tests/e2e && exec /usr/bin/python3 -m bed.serve --agent "$repo/$root/win/winbed/varo-agent.exe" \
  --version 2 --previous-version 1 --url-file "$work/portal-url") >"$work/portal.out" 2>&1 </dev/null &
portal_pid=$!
for _ in $(seq 50); do [[ -s "$work/portal-url" ]] && break; sleep 0.2; done
url=$(cat "$work/portal-url")
echo "portal: $url"

if [[ $job == --support ]]; then
  source scripts/support-demo.sh
  if support_session_demo; then echo; echo "== main job: the support session ran and ended"; exit 0; fi
  echo; echo "== main job: the support session did not run as it should"; exit 1
fi

stamped="$work/varo-installer.exe"
# The test build takes only settings signed with one of its test portal keys (tests/keys).
echo "== stamping $stamped"
"$root/native/varo-stamp" stamp --input "$root/win/varo-installer.exe" --output "$stamped" \
  --server "$url" --site "main-job-site" --code "main-job-demo-key" --support-mode persistent \
  --key tests/keys/portal-test-a.key.pem
"$root/native/varo-stamp" show "$stamped"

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
