# The support-session part of the main job (`bash scripts/main-job.sh --support`), sourced by it
# on the bed's machine (the Wine prefix with the stand-ins, the test portal and the job's X
# display up, no agent installed). An ad-hoc installer is stamped and run as a double-click would
# run it: the installer window stays hidden, the banner shows the install, then the operator named
# by the session file; the logon registration and its copy (without the enrollment key) are shown;
# "End support session" is chosen from the banner's menu, the toast appears, the installer exits
# and the delayed stop ends the service. Screenshots are kept in $work/screenshots.

support_session_demo() {
  # The job's own private X display (DISPLAY), shared by every Wine program of the session.
  local shots="$work/screenshots" key="main-job-support-key"
  mkdir -p "$shots"

  inspect() { wine "$root/win/winbed/wininspect.exe" "$@" </dev/null 2>/dev/null; }
  banner_text() {
    inspect list VaroBannerWindow | python3 -c 'import json,sys
w=json.load(sys.stdin)["windows"]
print(next((c["text"] for c in w[0]["children"] if c["id"]==1010), "") if w else "")' 2>/dev/null || true
  }
  wait_for_banner() {
    for _ in $(seq "$2"); do [[ $(banner_text) == "$1"* ]] && return 0; sleep 1; done
    return 1
  }
  screenshot() { xwd -root -silent | convert xwd:- "png:$shots/$1.png" && echo "screenshot: $shots/$1.png"; }

  local support="$work/varo-support-installer.exe"
  echo "== stamping $support (support mode ad_hoc)"
  "$stamp_tool" stamp --input "$root/win/varo-installer.exe" --output "$support" \
    --server "$url" --code "$key" --support-mode ad_hoc --key tests/keys/portal-test-a.key.pem

  echo
  echo "== wine varo-support-installer.exe (window run, as from a double-click)"
  VARO_BED_PS_SLEEP_SECONDS=5 wine "$support" >"$work/stdout" 2>"$work/stderr" </dev/null &
  local installer_pid=$!
  wait_for_banner "Connected to mainframe" 240 || { echo "the banner never said Connected to mainframe"; return 1; }
  echo "banner: $(banner_text)"
  echo "installer window visible: $(inspect list VaroInstallerWindow | python3 -c 'import json,sys
print(any(w["visible"] for w in json.load(sys.stdin)["windows"]))')"
  screenshot support-banner-connected

  echo
  echo "== the agent names its operator in C:\\ProgramData\\Varo\\adhoc_session.json"
  printf '{"operator_name":"Demo Operator"}' >"$WINEPREFIX/drive_c/ProgramData/Varo/adhoc_session.json"
  wait_for_banner "Connected to mainframe  •  Operator" 5 || true
  echo "banner: $(banner_text)"
  screenshot support-banner-operator

  echo
  echo "== the logon registration"
  wine reg.exe query 'HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Run' /v VaroAdHocSupport </dev/null 2>&1 | tr -d '\r' | grep VaroAdHocSupport || true
  local copy="$WINEPREFIX/drive_c/Program Files/Varo/varo-support.exe"
  if cmp -s "$copy" "$root/win/varo-installer.exe" && ! grep -q "$key" "$copy"; then
    echo "varo-support.exe: the installer as built ($(wc -c <"$copy") bytes), no payload, no enrollment key"
  else
    echo "varo-support.exe: NOT the installer as built"; return 1
  fi

  echo
  echo "== right click on the banner, \"End support session\""
  inspect rclick VaroBannerWindow "●" >/dev/null
  inspect wait '#32768' 10000 --visible >/dev/null || { echo "the menu did not open"; return 1; }
  inspect post '#32768' 0x100 0x28 0 >/dev/null   # down: the first item
  inspect post '#32768' 0x100 0x0D 0 >/dev/null   # enter
  inspect wait VaroToastWindow 10000 --visible >/dev/null && screenshot support-toast
  local status=0
  wait "$installer_pid" || status=$?
  echo "-- standard output of the installer:"
  cat "$work/stdout"
  echo "-- exit status: $status"
  [[ -f "$WINEPREFIX/drive_c/ProgramData/Varo/adhoc_end_requested" ]] && echo "end marker: written"
  echo "== the service, after the delayed stop"
  sleep 8
  wine sc.exe query VaroAgent </dev/null 2>&1 | tr -d '\r' | grep STATE || true
  [[ $status -eq 0 ]] && tr -d '\r' <"$work/stdout" | grep -qx INSTALL_OK
}
