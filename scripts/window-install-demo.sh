# The window part of the main job, sourced by it once the console install has run: the stamped
# installer is started as a double-click starts it (no options, no console) on the job's private
# X display; the job waits for the installation terminal to finish, keeps a screenshot, prints
# what the window shows, clicks Close and prints the exit status and the result line.
# Sets window_status (the installer's exit status) and window_last (its last stdout line).

# A window run that cannot start also shows its error in a message box; this reads the box and
# dismisses it as its user would, then shows what the run printed and its exit status.
run_dismissing_box() {
  echo
  echo "== wine varo-installer.exe $* (window run that cannot start)"
  wine "$stamped" "$@" >"$work/stdout" 2>"$work/stderr" </dev/null &
  local pid=$!
  if wine "$root/win/winbed/wininspect.exe" wait '#32770' 60000 --visible >"$work/box.json" 2>/dev/null </dev/null; then
    echo "-- message box: $(python3 -c 'import json,sys
w=json.load(open(sys.argv[1]))["windows"][0]
print(w["text"] + ": " + " ".join(c["text"] for c in w["children"] if c["class"].lower()=="static" and c["text"]))' "$work/box.json")"
    wine "$root/win/winbed/wininspect.exe" click '#32770' OK </dev/null || true
  else
    echo "-- no message box appeared"
  fi
  status=0
  wait "$pid" || status=$?
  echo "-- standard output:"
  cat "$work/stdout"
  echo "-- standard error:"
  cat "$work/stderr"
  echo "-- exit status: $status"
}

window_install_demo() {
  local shot="$work/window-install.png"
  window_status=1 window_last=
  rm -f "$shot"

  echo
  echo "== wine varo-installer.exe (window run, as from a double-click; display $DISPLAY)"
  wine "$stamped" >"$work/window-stdout" 2>"$work/window-stderr" </dev/null &
  local pid=$! window_json="$work/window.json" state=
  # The status line (control 1002) says when the run is over.
  for _ in $(seq 240); do
    wine "$root/win/winbed/wininspect.exe" list VaroInstallerWindow >"$window_json" 2>/dev/null </dev/null || true
    state=$(python3 - "$window_json" <<'PY' 2>/dev/null || true
import json, sys
wins = [w for w in json.load(open(sys.argv[1]))["windows"] if w["visible"]]
print(next(c["text"] for c in wins[0]["children"] if c["id"] == 1002) if wins else "")
PY
)
    case $state in "Installation complete."|"Installation failed."|"Rolled back to previous build.") break ;; esac
    kill -0 "$pid" 2>/dev/null || break
    sleep 1
  done
  echo "status line: $state"
  xwd -root -silent | convert xwd:- "png:$shot" && echo "screenshot: $shot"
  echo "-- the terminal view:"
  python3 - "$window_json" <<'PY' || true
import json, sys
wins = [w for w in json.load(open(sys.argv[1]))["windows"] if w["visible"]]
if wins:
    print(next(c["text"] for c in wins[0]["children"] if c["id"] == 1001).replace("\r\n", "\n"), end="")
PY
  echo "-- clicking Close"
  wine "$root/win/winbed/wininspect.exe" click VaroInstallerWindow Close </dev/null || true
  window_status=0
  wait "$pid" || window_status=$?
  echo "-- standard output:"
  cat "$work/window-stdout"
  echo "-- standard error:"
  cat "$work/window-stderr"
  echo "-- exit status: $window_status"
  window_last=$(tr -d '\r' <"$work/window-stdout" | tail -n 1)
}
