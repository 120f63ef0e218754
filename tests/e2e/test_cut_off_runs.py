"""An update cut off in the middle: the installer killed while the new build arrives (the portal
stops halfway through its body until released), while it enrolls (the test agent's enrollment
waits, so the kill comes on a signal, its first line in agent.log, not on a timer) or after its
commit point (the schtasks stand-in waits on a file), the machine restarted as a boot does. A
complete build runs afterwards with its configuration, and the next run finishes the cut-off one
(undoes it, or completes it past the commit point) before it installs."""

from __future__ import annotations

import threading
import time

from bed import BUILD_PATH
from test_install import AGENT, BACKUP, CONFIG, KEY, agent_bytes, exists, last_line, older  # noqa: F401

JOURNAL = r"C:\ProgramData\Varo\installer.journal"


def wait_for(condition, what: str, timeout: float = 120) -> None:
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, f"gave up waiting for {what}"
        time.sleep(0.2)


def rerun_to_the_end(machine, stamp, tmp_path, portal, build: bytes, version: str):
    """The same installer run again after the cut, with `build` on the portal: it finishes the
    cut-off run and installs, and leaves the new build enrolled and running with no journal,
    backup, set-aside configuration or staged file behind. Its result, for what it said."""
    portal.set_build(build)
    exe = stamp(tmp_path, portal.url, KEY, site="site-e2e", mode="persistent", name="rerun.exe")
    r = machine.run(exe, ["--non-interactive"], timeout=300)
    assert (r.rc, last_line(r)) == (0, "INSTALL_OK"), r
    assert agent_bytes(machine) == build
    assert f'agent_version = "{version}"' in machine.read_text(CONFIG)
    for gone in (JOURNAL, BACKUP, CONFIG + ".old"):
        assert not exists(machine, gone), gone
    assert not machine.staged_temp_files()
    state, pid = machine.service_state()
    assert state == "RUNNING" and pid, (state, pid)
    return r


def cut_during_enrollment(machine, stamp, tmp_path, portal, agent_build) -> bytes:
    """An update killed while its new build enrolls, and the machine restarted; the new build."""
    enrolled_config = machine.read_text(CONFIG)
    slow = agent_build(version="2", enroll_delay_ms=120000)
    portal.set_build(slow)
    exe = stamp(tmp_path, portal.url, KEY, site="site-e2e", mode="persistent", name="cut.exe")
    run = machine.spawn(exe, ["--non-interactive"])
    try:
        wait_for(lambda: "enroll waiting 120000 ms" in machine.agent_log(), "the new build's enrollment")
        # The cut: the journal is on disk, the new build is in place, the configuration set aside.
        assert machine.read_text(JOURNAL).startswith("varo-installer journal 2\n")
        assert agent_bytes(machine) == slow
        assert not exists(machine, CONFIG) and machine.read_text(CONFIG + ".old") == enrolled_config
    finally:
        run.kill()
    machine.boot()
    return slow


def test_an_update_killed_during_enrollment_is_finished_by_the_next_run(
        older, machine, stamp, tmp_path, portal, agent_build):
    enrolled_config = machine.read_text(CONFIG)
    slow = cut_during_enrollment(machine, stamp, tmp_path, portal, agent_build)

    # A complete build runs after the restart: the service starts whatever varo-agent.exe names.
    state, pid = machine.wait_service_state("RUNNING")
    assert pid, (state, pid)
    assert agent_bytes(machine) in (slow, older)
    assert machine.read_text(CONFIG) == enrolled_config or machine.read_text(CONFIG + ".old") == enrolled_config

    r = rerun_to_the_end(machine, stamp, tmp_path, portal, agent_build(version="3"), "3")
    assert "Found the journal of an installer run that was cut off (C:\\ProgramData\\Varo\\installer.journal)" in r.stdout, r
    assert "Undid the cut-off run's changes." in r.stdout, r
    assert "Undid the cut-off run's changes." in machine.installer_log()


def test_a_next_run_killed_while_it_finishes_a_cut_off_update_leaves_it_to_a_third_run(
        older, machine, stamp, tmp_path, portal, agent_build):
    enrolled_config = machine.read_text(CONFIG)
    cut_during_enrollment(machine, stamp, tmp_path, portal, agent_build)

    # The next run is cut in its turn while it finishes the cut-off one: at the service's start,
    # once the old build and its configuration are back and before the journal goes.
    hold = r"C:\ProgramData\bed-sc-hold"
    portal.set_build(agent_build(version="3"))
    second_exe = stamp(tmp_path, portal.url, KEY, site="site-e2e", mode="persistent", name="second.exe")
    second = machine.spawn(second_exe, ["--non-interactive"],
                           env={"VARO_BED_SC_HOLD_FILE": hold, "VARO_BED_SC_HOLD_VERB": "start"})
    try:
        wait_for(lambda: exists(machine, hold + ".waiting"), "the finishing's start of the service")
        assert exists(machine, JOURNAL)
        assert agent_bytes(machine) == older
        assert machine.read_text(CONFIG) == enrolled_config
        assert not exists(machine, BACKUP) and not exists(machine, CONFIG + ".old")
    finally:
        second.kill()
        machine.unix_path(hold + ".waiting").unlink(missing_ok=True)
    machine.boot()

    # The old build runs after the restart, and a third run finishes the journal and installs.
    state, pid = machine.wait_service_state("RUNNING")
    assert pid and agent_bytes(machine) == older, (state, pid)
    r = rerun_to_the_end(machine, stamp, tmp_path, portal, agent_build(version="4"), "4")
    assert "Found the journal of an installer run that was cut off" in r.stdout, r
    assert "Undid the cut-off run's changes." in r.stdout, r


def test_an_update_killed_in_the_middle_of_the_download_leaves_the_old_build_running(
        older, machine, stamp, tmp_path, portal, agent_build):
    v2 = agent_build(version="2")
    # The cut-off run never gets to the end of its build, so any bytes do; a megabyte makes sure
    # that more than one of the installer's 256 KiB pieces reaches the staging file first.
    portal.set_build(b"\0" * (1 << 20))
    release, stalled = threading.Event(), threading.Event()
    portal.fault(BUILD_PATH, hold=release, stall_at=600 * 1024, stalled=stalled)
    exe = stamp(tmp_path, portal.url, KEY, site="site-e2e", mode="persistent", name="cut.exe")
    run = machine.spawn(exe, ["--non-interactive"])
    try:
        assert stalled.wait(120), "the build's download did not begin"
        wait_for(lambda: any(p.stat().st_size > 0 for p in machine.staged_temp_files()),
                 "the first half of the build in the staging folder")
        # The cut: nothing of the installed agent has been touched while the build arrives.
        assert agent_bytes(machine) == older
        assert machine.service_state()[0] == "RUNNING"
    finally:
        run.kill()
        release.set()
    machine.boot()

    state, pid = machine.wait_service_state("RUNNING")
    assert pid and agent_bytes(machine) == older, (state, pid)
    assert machine.staged_temp_files(), "the partial download is gone before the next run"

    portal.clear_faults()
    r = rerun_to_the_end(machine, stamp, tmp_path, portal, v2, "2")
    assert "Removed stale staged download C:\\Program Files\\Varo\\staging\\" in r.stdout, r


def test_an_update_killed_after_its_commit_point_is_completed_by_the_next_run(
        older, machine, stamp, tmp_path, portal, agent_build):
    v2 = agent_build(version="2")
    portal.set_build(v2)
    exe = stamp(tmp_path, portal.url, KEY, site="site-e2e", mode="persistent", name="late-cut.exe")
    hold = r"C:\ProgramData\bed-schtasks-hold"
    # The banner registration's schtasks call comes after the commit point: the new build has
    # passed its startup check, and the run only tidies up from there.
    run = machine.spawn(exe, ["--non-interactive"], env={"VARO_BED_SCHTASKS_HOLD_FILE": hold})
    try:
        wait_for(lambda: exists(machine, hold + ".waiting"), "the banner registration's schtasks call")
        assert machine.read_text(JOURNAL).splitlines()[-1] == "committed"
        assert agent_bytes(machine) == v2
        # The commit came with the commit point: the backup is gone, only the journal is left.
        assert not exists(machine, BACKUP)
    finally:
        run.kill()
        machine.unix_path(hold + ".waiting").unlink(missing_ok=True)
    machine.boot()

    # After the restart the committed build runs with the configuration it enrolled.
    state, pid = machine.wait_service_state("RUNNING")
    assert pid, (state, pid)
    assert agent_bytes(machine) == v2
    assert 'agent_version = "2"' in machine.read_text(CONFIG)

    r = rerun_to_the_end(machine, stamp, tmp_path, portal, agent_build(version="3"), "3")
    assert "The cut-off run's new build had passed its startup check; completed it." in r.stdout, r
    assert "Undid the cut-off run's changes." not in r.stdout, r
