"""Updates over a running agent with the service manager's recovery actions in play (emulated by
the bed, as Windows applies them), a failure that must put the old agent back, and a run started
while another holds the machine."""

from __future__ import annotations

import re
import time

from test_install import AGENT, CONFIG, KEY, agent_bytes, install, last_line, older  # noqa: F401

SERVICE_KEY = r"HKLM\SYSTEM\CurrentControlSet\Services\VaroAgent"


def service_started_at(machine, version: str, pid: int) -> int:
    """Offset in agent.log of the line where the service process `pid` of `version` ran."""
    log = machine.agent_log()
    m = re.search(rf"\[v{re.escape(version)} pid {pid}\] service running", log)
    assert m, log
    return m.start()


def enrolled_at(machine, version: str) -> int:
    log = machine.agent_log()
    found = [m.start() for m in re.finditer(rf"\[v{re.escape(version)} pid \d+\] enroll server=", log)]
    assert found, log
    return found[-1]


def recovery_restarts(machine) -> int:
    r = machine.run("reg.exe", ["query", SERVICE_KEY, "/v", "BedRecoveryRestarts"], timeout=60)
    m = re.search(r"BedRecoveryRestarts\s+REG_DWORD\s+0x([0-9a-f]+)", r.stdout)
    return int(m[1], 16) if m else 0


def test_updates_end_with_the_enrolled_new_build_as_the_service_process(
        older, machine, stamp, tmp_path, portal, agent_build):
    # A slow enrollment leaves the service manager time to restart a worker that was ended
    # without a reported stop: that would run the new build before it is enrolled, and the
    # run's own start would answer 1056.
    for version, script in (("2", {"enroll_delay_ms": 6000}), ("3", {}), ("4", {"enroll_delay_ms": 6000})):
        build = agent_build(version=version, **script)
        portal.set_build(build)
        r = install(machine, stamp, tmp_path, portal, name=f"update-{version}.exe")
        assert (r.rc, last_line(r)) == (0, "INSTALL_OK"), r
        state, pid = machine.service_state()
        assert state == "RUNNING" and pid, (state, pid)
        assert f"Service 'VaroAgent' is running as PID {pid}." in r.stdout, r
        assert agent_bytes(machine) == build
        assert service_started_at(machine, version, pid) > enrolled_at(machine, version), machine.agent_log()
        assert f'agent_version = "{version}"' in machine.read_text(CONFIG)
        assert recovery_restarts(machine) == 0
        # The run leaves the recovery actions that the service is registered with (restarts after 5 s, 5 s, 10 s).
        r = machine.run("reg.exe", ["query", SERVICE_KEY, "/v", "FailureActions"], timeout=60)
        assert re.search(r"FailureActions\s+REG_BINARY\s+805101", r.stdout), r


def test_a_failed_enrollment_puts_the_enrolled_agent_back(older, machine, stamp, tmp_path, portal, agent_build):
    config = machine.read_text(CONFIG)
    # Recovery actions an administrator chose: the undo gives them back as `sc qfailure` showed
    # them before the run, not the product's own.
    assert machine.sc("failure", "VaroAgent", "reset=", "3600", "actions=", "restart/60000").rc == 0
    bad = agent_build(version="2", enroll_exit=3, enroll_stderr="error: enrollment key rejected\n")
    portal.set_build(bad)
    r = install(machine, stamp, tmp_path, portal)
    assert r.rc == 2, r
    assert last_line(r).startswith("INSTALL_FAILED:varo-agent enroll exited with code 3"), r
    assert last_line(r).endswith("; rolled back to previous build"), r
    state, pid = machine.wait_service_state("RUNNING", timeout=20)
    assert state == "RUNNING" and pid
    assert agent_bytes(machine) == older
    assert machine.read_text(CONFIG) == config
    # Past any restart the service manager could have queued: each waits in an `sc.exe bed-restart`
    # of the bed until its delay is over, then starts the service unless it runs.
    wait_until(lambda: not machine.processes("sc.exe"), "the queued restarts to run their course", timeout=60)
    assert machine.service_state() == (state, pid)
    q = machine.sc("qfailure", "VaroAgent")
    assert "RESET_PERIOD (in seconds)    : 3600" in q.stdout, q
    assert re.search(r"FAILURE_ACTIONS\s+: RESTART -- Delay = 60000 milliseconds\.\r?\n\s*\r?\n", q.stdout), q


def wait_until(condition, what: str, timeout: float = 120):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, f"timed out waiting for {what}"
        time.sleep(0.2)


def test_a_run_started_while_another_holds_the_machine_fails_clearly_and_changes_nothing(
        machine, stamp, tmp_path, portal, agent_build):
    # The first run's enrollment waits for a file the test writes: the second run starts while
    # the first certainly holds the machine, however slowly either of them starts.
    release = tmp_path / "release-enrollment"
    build = agent_build(version="2", enroll_hold_file=machine.windows_path(release))
    portal.set_build(build)
    exe = stamp(tmp_path, portal.url, KEY, site="site-e2e")
    first = machine.spawn(exe, ["--non-interactive"])
    try:
        wait_until(lambda: "enroll holding" in machine.agent_log(), "the first run's enrollment")
        busy = machine.spawn(exe, ["--non-interactive"]).finish(timeout=300)
    finally:
        release.write_text("go")
    ok = first.finish(timeout=300)
    print(f"exit {busy.rc}, last line: {last_line(busy)!r}")
    assert (ok.rc, last_line(ok)) == (0, "INSTALL_OK"), ok
    assert busy.rc == 1618 % 256, busy
    assert last_line(busy) == ("INSTALL_FAILED:another Varo installation is in progress on this device; "
                               "try again when it has finished"), busy
    # The run that lost changed nothing: the holder's build runs, enrolled, from one placement.
    assert "Cleaning up" not in busy.stdout, busy
    assert agent_bytes(machine) == build
    state, pid = machine.service_state()
    assert state == "RUNNING" and pid
    assert 'agent_version = "2"' in machine.read_text(CONFIG)
    assert not machine.staged_temp_files()
    assert not machine.unix_path(AGENT + ".old").exists()
