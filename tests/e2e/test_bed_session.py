"""Self-test of the bed's machine for scripts (python3 -m bed.session): a command runs on a
prefix of its own with the stand-ins, a private display and the test portal, gets its exit
status back, and nothing the machine started outlives it but what it keeps on disk."""

from __future__ import annotations

import json
import os
import subprocess
import sys
import urllib.error
import urllib.request
from pathlib import Path

import bed
from bed.wine import DLL_OVERRIDES

E2E = Path(__file__).resolve().parent

# What a script on the machine sees; installs and starts the agent the portal serves when the
# machine has none, and ends with the status it is given.
COMMAND = r'''
import json, os, sys, urllib.request
import bed

seen_path, status = sys.argv[1], int(sys.argv[2])
w = bed.Wine(os.environ["VARO_BUILD"], prefix=os.environ["WINEPREFIX"], display=os.environ["DISPLAY"])
url = os.environ["VARO_PORTAL_URL"]
agent = urllib.request.urlopen(url + bed.BUILD_PATH, timeout=30).read()
seen = {"env": {k: os.environ.get(k) for k in ("WINEPREFIX", "DISPLAY", "WINEDLLOVERRIDES")},
        "url": url, "script": bed.read_script(agent), "query": w.sc("query", "VaroAgent").stdout}
if "FAILED 1060" in seen["query"]:
    exe = r"C:\Program Files\Varo\varo-agent.exe"
    w.install_dir.mkdir(parents=True, exist_ok=True)
    w.unix_path(exe).write_bytes(agent)
    w.sc("create", "VaroAgent", "binPath=", f'"{exe}" service', "start=", "auto")
    w.sc("start", "VaroAgent")
seen["state"] = w.wait_service_state("RUNNING")[0]
w.stop()
with open(seen_path, "w") as f:
    json.dump(seen, f)
sys.exit(status)
'''


def processes_of(prefix: Path) -> list[int]:
    """PIDs of the processes started for this prefix (Wine's server and programs)."""
    pids = []
    for environ in Path("/proc").glob("[0-9]*/environ"):
        try:
            if f"WINEPREFIX={prefix}".encode() in environ.read_bytes().split(b"\0"):
                pids.append(int(environ.parent.name))
        except OSError:
            pass
    return pids


def test_a_command_runs_on_the_machine_and_the_machine_ends_with_it(wine, tmp_path):
    prefix = bed.own_prefix(wine.build, "script-machine")
    script = tmp_path / "on_machine.py"
    script.write_text(COMMAND)
    env = {**os.environ, "PYTHONPATH": str(E2E), "VARO_BUILD": str(wine.build)}

    def session(*options, status):
        seen = tmp_path / f"seen-{status}.json"
        r = subprocess.run([sys.executable, "-m", "bed.session", "--build", str(wine.build), "--prefix", str(prefix),
                            "--template", str(bed.template_prefix(wine.build)), *options, "--", sys.executable, str(script), str(seen), str(status)],
                           env=env, capture_output=True, text=True, timeout=900)
        return r, json.loads(seen.read_text())

    # A fresh machine has no agent, whatever an earlier session left in the prefix.
    r, seen = session("--fresh", status=7)
    assert r.returncode == 7, r
    assert r.stdout.splitlines()[-2:] == ["== starting the test portal", f"portal: {seen['url']}"], r
    assert seen["env"]["WINEPREFIX"] == str(prefix) and seen["env"]["WINEDLLOVERRIDES"] == DLL_OVERRIDES
    display = seen["env"]["DISPLAY"]
    assert display.startswith(":") and display != os.environ.get("DISPLAY")
    assert seen["script"] == {"version": "2", "service": "run"}
    assert seen["query"].startswith("[SC] EnumQueryServicesStatus:OpenService FAILED 1060:"), seen
    assert seen["state"] == "RUNNING"

    # The service was stopped through the service manager before the server ended, then every
    # process of the prefix, the display and the portal went.
    log = (prefix / "drive_c" / "ProgramData" / "Varo" / "agent.log").read_text()
    assert log.count("service stopped") == 1, log
    assert processes_of(prefix) == []
    assert not Path(f"/tmp/.X11-unix/X{display[1:]}").exists()
    try:
        urllib.request.urlopen(seen["url"] + bed.VERSION_PATH, timeout=10)
        raise AssertionError("the portal still answers")
    except urllib.error.URLError as e:
        assert isinstance(e.reason, ConnectionRefusedError), e

    # Without --fresh the machine is as the last session left it: the automatic-start service
    # runs again with the new server.
    r, seen = session(status=0)
    assert r.returncode == 0, r
    assert "== making the Wine prefix" not in r.stdout
    assert "FAILED" not in seen["query"] and seen["state"] == "RUNNING", seen
    log = (prefix / "drive_c" / "ProgramData" / "Varo" / "agent.log").read_text()
    assert log.count("service stopped") == 2, log
    assert processes_of(prefix) == []
