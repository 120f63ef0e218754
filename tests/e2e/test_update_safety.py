"""Updates over a running agent with the service manager's recovery actions in play (emulated by
the bed, as Windows applies them), a failure that must put the old agent back, and two runs
started together."""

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
    time.sleep(6)  # past any restart the service manager could have queued
    assert machine.service_state() == (state, pid)


def test_two_runs_started_together_one_installs_and_the_other_fails_clearly(
        machine, stamp, tmp_path, portal, agent_build):
    build = agent_build(version="2", enroll_delay_ms=4000)
    portal.set_build(build)
    exe = stamp(tmp_path, portal.url, KEY, site="site-e2e")
    runs = [machine.spawn(exe, ["--non-interactive"]) for _ in range(2)]
    results = [run.finish(timeout=300) for run in runs]
    for r in results:
        print(f"exit {r.rc}, last line: {last_line(r)!r}")
    ok = [r for r in results if (r.rc, last_line(r)) == (0, "INSTALL_OK")]
    busy = [r for r in results if r.rc == 1618 % 256]
    assert len(ok) == 1 and len(busy) == 1, results
    assert last_line(busy[0]) == ("INSTALL_FAILED:another Varo installation is in progress on this device; "
                                  "try again when it has finished"), busy[0]
    # The run that lost changed nothing: the winner's build runs, enrolled, from one placement.
    assert "Cleaning up" not in busy[0].stdout, busy[0]
    assert agent_bytes(machine) == build
    state, pid = machine.service_state()
    assert state == "RUNNING" and pid
    assert 'agent_version = "2"' in machine.read_text(CONFIG)
    assert not machine.staged_temp_files()
    assert not machine.unix_path(AGENT + ".old").exists()
