"""The elevated copy that an unelevated run starts, through the real shell under Wine: the copy
gets the command line as given, and a waited-for copy's exit status comes back. (Wine runs every
program as an administrator, so the installer itself never takes this path here; the decision
to relay and the texts it prints are covered natively.)"""

from __future__ import annotations

import json
import time

import pytest

ARGS = ["--non-interactive", "--server", "http://127.0.0.1:9/a b", "--code", 'key "quoted" \\ end\\',
        "", "Zürich", "--site", "site-1"]


@pytest.mark.parametrize("exit_code", [0, 2, 1618])
def test_a_waited_copy_gets_the_arguments_and_gives_back_its_status(machine, probe, tmp_path, exit_code):
    out = tmp_path / "args.json"
    echoargs = machine.windows_path(machine.winbed / "echoargs.exe")
    r = machine.run(probe, ["run_elevated", echoargs, *ARGS], timeout=60,
                    env={"ECHOARGS_JSON_FILE": machine.windows_path(out), "ECHOARGS_EXIT": str(exit_code),
                         "ECHOARGS_SLEEP_MS": "1500"})
    assert r.rc == 0, r
    assert r.stdout.replace("\r\n", "\n") == f"launch_error=none\nexit_code={exit_code}\n", r
    # Waited for: the copy wrote its arguments before it ended, 1.5 s after it started.
    seen = json.loads(out.read_text("utf-8"))
    assert seen["argv"][1:] == ARGS, seen
    assert seen["argv_shell"][1:] == ARGS, seen


def test_a_window_run_does_not_wait_for_its_copy(machine, probe, tmp_path):
    out = tmp_path / "args.json"
    echoargs = machine.windows_path(machine.winbed / "echoargs.exe")
    r = machine.run(probe, ["run_elevated", "--no-wait", echoargs, "--site", "site-1"], timeout=60,
                    env={"ECHOARGS_JSON_FILE": machine.windows_path(out), "ECHOARGS_EXIT": "7",
                         "ECHOARGS_SLEEP_MS": "1000"})
    assert r.rc == 0 and r.stdout.replace("\r\n", "\n") == "launch_error=none\nexit_code=0\n", r
    # The copy creates the file before it writes it: the test waits for the whole document.
    deadline = time.monotonic() + 60
    while True:
        try:
            seen = json.loads(out.read_text("utf-8"))
            break
        except (FileNotFoundError, json.JSONDecodeError):
            assert time.monotonic() < deadline, "the copy never wrote its arguments"
            time.sleep(0.2)
    assert seen["argv"][1:] == ["--site", "site-1"]


def test_a_copy_that_cannot_start_gives_the_launch_error(machine, probe):
    r = machine.run(probe, ["run_elevated", r"C:\no such folder\varo-installer.exe", "--non-interactive"], timeout=60)
    assert r.rc == 0, r
    launch = dict(l.split("=", 1) for l in r.stdout.split())
    # ERROR_FILE_NOT_FOUND or ERROR_PATH_NOT_FOUND, as the shell reports a missing program.
    assert launch["launch_error"] in ("2", "3"), r
