"""Removing the agent under Wine: `--uninstall` of the real installer after a console install and
on a machine without the agent, and fleet deployment through varo-agent.msi with Wine's msiexec
(install from the test portal with public properties, removal, a failing install that fails the
package, the key kept out of the package's log)."""

from __future__ import annotations

import pytest

from test_cut_off_runs import wait_for
from test_install import AGENT, CONFIG, KEY, install, last_line, lines, older  # noqa: F401

SETUP_DIR = r"C:\Program Files\Varo Agent Setup"
UNINSTALL_KEY = r"HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\VaroAgent"
UNINSTALLER = r"C:\Program Files\Varo\varo-uninstall.exe"
JOURNAL = r"C:\ProgramData\Varo\installer.journal"


def uninstall_entry(machine) -> dict[str, str] | None:
    """The values of the agent's Installed apps entry, or None when there is none."""
    r = machine.run("reg.exe", ["query", UNINSTALL_KEY], timeout=60)
    if r.rc != 0:
        return None
    values = {}
    for line in lines(r.stdout):
        parts = line.strip().split(None, 2)
        if len(parts) == 3 and parts[1].startswith("REG_"):
            values[parts[0]] = parts[2]
    return values


def uninstall_entry_types(machine) -> dict[str, str]:
    """The type of each value of the entry, as reg.exe reads them from the registry."""
    r = machine.run("reg.exe", ["query", UNINSTALL_KEY], timeout=60)
    types = {}
    for line in lines(r.stdout):
        parts = line.strip().split(None, 2)
        if len(parts) >= 2 and parts[1].startswith("REG_"):
            types[parts[0]] = parts[1]
    return types


def test_the_entry_is_written_through_the_registry_and_replaces_an_earlier_one(machine, stamp, tmp_path, portal,
                                                                              agent_build):
    # What an earlier install (or anyone) left in the key does not outlive this install's entry.
    r = machine.run("reg.exe", ["add", UNINSTALL_KEY, "/v", "SystemComponent", "/t", "REG_DWORD", "/d", "1", "/f"],
                    timeout=60)
    assert r.rc == 0, r
    portal.set_build(agent_build(version="3"))
    r = install(machine, stamp, tmp_path, portal)
    assert (r.rc, last_line(r)) == (0, "INSTALL_OK"), r
    entry = uninstall_entry(machine)
    assert entry and "SystemComponent" not in entry, entry
    assert entry["DisplayVersion"] == "2.0.0" and entry["EstimatedSize"].startswith("0x"), entry
    types = uninstall_entry_types(machine)
    assert types == {
        "DisplayName": "REG_SZ", "DisplayVersion": "REG_SZ", "Publisher": "REG_SZ", "InstallLocation": "REG_SZ",
        "DisplayIcon": "REG_SZ", "EstimatedSize": "REG_DWORD", "NoModify": "REG_DWORD", "NoRepair": "REG_DWORD",
        "UninstallString": "REG_SZ", "QuietUninstallString": "REG_SZ",
    }, types
    assert int(entry["EstimatedSize"], 16) >= machine.unix_path(AGENT).stat().st_size // 1024
    # No file for a tool to read was ever left in the data folder.
    assert not any(p.suffix == ".reg" for p in machine.data_dir.iterdir())

    r = uninstall(machine, machine.installer)
    assert (r.rc, last_line(r)) == (0, "UNINSTALL_OK"), r
    assert uninstall_entry(machine) is None


def uninstall(machine, exe):
    r = machine.run(exe, ["--uninstall", "--non-interactive"], timeout=300)
    print(f"uninstall: exit {r.rc}, last line: {last_line(r)!r}")
    assert not r.timed_out, r
    return r


def assert_nothing_left_but_the_log(machine):
    assert machine.service_state() == (None, None)
    assert not machine.install_dir.exists(), list(machine.install_dir.rglob("*"))
    # The installer's log stays; the machine lock's file goes with the run that held it.
    assert sorted(p.name for p in machine.data_dir.iterdir()) == ["installer.log"]
    assert machine.run_value() is None


def test_an_uninstall_cut_off_before_the_service_is_deleted_is_undone_by_the_next_run(
        machine, stamp, tmp_path, portal, agent_build):
    # The agent does not finish its stop until the test lets it: the uninstall is killed while it
    # waits, with the service's stop journaled and the service not yet deleted. Released before
    # the restart, the same build then stops at once when the next run stops it.
    release = tmp_path / "release-stop"
    portal.set_build(agent_build(version="1", stop_hold_file=machine.windows_path(release)))
    r = install(machine, stamp, tmp_path, portal, name="first.exe")
    assert (r.rc, last_line(r)) == (0, "INSTALL_OK"), r
    exe = stamp(tmp_path, portal.url, KEY, site="site-e2e", name="remover.exe")
    run = machine.spawn(exe, ["--uninstall", "--non-interactive"])
    try:
        wait_for(lambda: "stop requested" in machine.agent_log(), "the uninstall's stop of the service")
        assert machine.unix_path(JOURNAL).exists()
        assert run.proc.poll() is None, "the uninstall did not wait for the stop"
    finally:
        run.kill()
        release.write_text("go")
    machine.boot()
    # The boot started the agent again; the next run finishes the cut-off one before its own work.
    portal.set_build(agent_build(version="2"))
    r = install(machine, stamp, tmp_path, portal, name="rerun.exe")
    assert (r.rc, last_line(r)) == (0, "INSTALL_OK"), r
    assert f"Found the journal of an installer run that was cut off ({JOURNAL})" in r.stdout, r
    assert "Undid the cut-off run's changes." in r.stdout, r
    assert not machine.unix_path(JOURNAL).exists()
    state, pid = machine.service_state()
    assert state == "RUNNING" and pid, (state, pid)


def test_uninstall_removes_an_installed_agent_and_keeps_the_log(older, machine, stamp, tmp_path, portal):
    assert machine.unix_path(AGENT).exists() and machine.unix_path(CONFIG).exists()
    entry = uninstall_entry(machine)
    assert entry, "the install left no Installed apps entry"
    assert entry["DisplayName"] == "Varo Agent" and entry["Publisher"] == "Varo", entry
    assert entry["DisplayVersion"] == "2.0.0", "the version the portal published for the build"
    assert entry["InstallLocation"] == r"C:\Program Files\Varo", entry
    assert entry["UninstallString"] == f'"{UNINSTALLER}" --uninstall', entry
    assert entry["QuietUninstallString"] == f'"{UNINSTALLER}" --uninstall --non-interactive', entry
    assert entry["NoModify"] == entry["NoRepair"] == "0x1", entry
    uninstaller = machine.unix_path(UNINSTALLER).read_bytes()
    assert KEY.encode() not in uninstaller and uninstaller == machine.installer.read_bytes()

    exe = stamp(tmp_path, portal.url, KEY, site="site-e2e", name="remover.exe")
    r = uninstall(machine, exe)
    assert (r.rc, last_line(r)) == (0, "UNINSTALL_OK"), r
    out = lines(r.stdout)
    assert "Deleted service 'VaroAgent'." in out, r
    assert "The Varo agent was removed from this device." in out, r
    assert_nothing_left_but_the_log(machine)
    assert uninstall_entry(machine) is None
    log = machine.installer_log()
    assert "uninstall run" in log and "UNINSTALL_OK" in log, log


def test_the_uninstaller_that_installed_apps_runs_removes_the_agent(older, machine):
    # QuietUninstallString, as an inventory tool runs it: the uninstaller in the install folder
    # cannot delete itself, and Windows removes it at the next restart.
    r = uninstall(machine, machine.unix_path(UNINSTALLER))
    assert (r.rc, last_line(r)) == (0, "UNINSTALL_OK"), r
    assert machine.service_state() == (None, None)
    assert uninstall_entry(machine) is None
    left = sorted(p.name for p in machine.install_dir.iterdir()) if machine.install_dir.exists() else []
    assert left in ([], ["varo-uninstall.exe"]), left
    if left:
        assert f"{UNINSTALLER} is the running uninstaller; Windows removes it at the next restart." in lines(r.stdout)


def test_uninstall_without_an_agent_says_so_and_succeeds(machine, wine):
    # The unstamped installer as built: no settings are needed to remove an agent.
    r = uninstall(machine, wine.installer)
    assert (r.rc, last_line(r)) == (0, "UNINSTALL_OK"), r
    assert "The Varo agent is not installed on this device; nothing to remove." in lines(r.stdout), r


def test_uninstall_is_refused_while_a_support_session_runs(machine, stamp, tmp_path, portal, agent_build):
    portal.set_build(agent_build(version="5"))
    r = install(machine, stamp, tmp_path, portal, mode="ad_hoc", name="support.exe")
    assert (r.rc, last_line(r)) == (0, "INSTALL_OK"), r
    r = uninstall(machine, machine.installer)
    assert r.rc == 1, r
    assert last_line(r).startswith("UNINSTALL_FAILED:a one-time support session is running on this device"), r
    assert machine.service_state()[0] == "RUNNING"
    assert machine.unix_path(AGENT).exists()


# ---- varo-agent.msi --------------------------------------------------------------------------


@pytest.fixture
def msi(machine, tmp_path):
    """The package as built, and its removal afterwards whatever the test did."""
    package = machine.build / "win" / "varo-agent.msi"
    if not package.exists():
        pytest.skip("varo-agent.msi was not built")
    yield machine.windows_path(package)
    machine.run("msiexec.exe", ["/x", machine.windows_path(package), "/qn"], timeout=300)


def msiexec(machine, tmp_path, *args):
    """One quiet msiexec run with a verbose log; returns the run and the log's text."""
    log = tmp_path / "msi.log"
    log.unlink(missing_ok=True)
    r = machine.run("msiexec.exe", [*args, "/qn", "/l*v", machine.windows_path(log)], timeout=600)
    raw = log.read_bytes() if log.exists() else b""
    text = raw.decode("utf-16") if raw.startswith(b"\xff\xfe") else raw.decode("utf-8", errors="replace")
    print(f"msiexec {args[0]}: exit {r.rc}")
    return r, text


def without_wines_leftover_action_data(log: str) -> str:
    """The log without the one block that only Wine writes: at a failed end, Wine's Windows
    Installer lists the deferred action's CustomActionData among the session's properties (Windows
    keeps it out of the session and masks an action named in MsiHiddenProperties)."""
    out, skipping = [], False
    for line in log.splitlines():
        if line.startswith("Property(S): CustomActionData = "):
            skipping = True
        elif skipping and (line.startswith("Property(S): ") or not line.strip()):
            skipping = False
        if not skipping:
            out.append(line)
    return "\n".join(out)


def test_msi_installs_from_public_properties_and_its_removal_uninstalls(machine, msi, tmp_path, portal,
                                                                         agent_build):
    portal.set_build(agent_build(version="8"))
    r, log = msiexec(machine, tmp_path, "/i", msi, f"SERVER={portal.url}", f"CODE={KEY}", "SITE=site-msi")
    assert r.rc == 0, (r, log[-3000:])
    state, pid = machine.service_state()
    assert state == "RUNNING" and pid, (state, pid)
    assert 'agent_version = "8"' in machine.read_text(CONFIG)
    assert "varo-installer: INSTALL_OK" in log, log[-3000:]
    assert KEY not in log
    assert machine.unix_path(SETUP_DIR + r"\varo-installer.exe").exists()

    r, log = msiexec(machine, tmp_path, "/x", msi)
    assert r.rc == 0, (r, log[-3000:])
    assert "varo-installer: UNINSTALL_OK" in log, log[-3000:]
    assert_nothing_left_but_the_log(machine)


def test_a_failing_install_fails_the_package(machine, msi, tmp_path, portal, agent_build):
    portal.set_build(agent_build(version="9", enroll_exit=3, enroll_stderr="error: enrollment key rejected\n"))
    r, log = msiexec(machine, tmp_path, "/i", msi, f"SERVER={portal.url}", f"CODE={KEY}")
    assert r.rc == 1603 % 256, (r, log[-3000:])
    assert "varo-installer: INSTALL_FAILED:varo-agent enroll exited with code 3" in log, log[-3000:]
    assert KEY not in without_wines_leftover_action_data(log), log
    # The package rolled back: its copy of the installer is gone again.
    assert not machine.unix_path(SETUP_DIR + r"\varo-installer.exe").exists()


def test_a_maintenance_run_of_the_installed_package_runs_no_installer(machine, msi, tmp_path, portal, agent_build):
    # A standard user may start a repair of the per-machine package; the installer runs as
    # LocalSystem. Neither a reinstall nor a repair may re-enroll the device with what they give.
    portal.set_build(agent_build(version="8"))
    r, log = msiexec(machine, tmp_path, "/i", msi, f"SERVER={portal.url}", f"CODE={KEY}", "SITE=site-msi")
    assert r.rc == 0, (r, log[-3000:])
    enrolled = machine.read_text(CONFIG)
    assert f'server_url = "{portal.url}"' in enrolled, enrolled
    installer_log = machine.installer_log()
    requests = len(portal.requests)
    pid = machine.service_state()[1]
    elsewhere = "http://127.0.0.1:9/elsewhere"

    # Wine carries out a reinstall of every feature; the package's file is laid down again.
    r, log = msiexec(machine, tmp_path, "/i", msi, "REINSTALL=ALL", "REINSTALLMODE=vomus",
                     f"SERVER={elsewhere}", "CODE=KEY-OF-SOMEONE-ELSE")
    assert r.rc == 0, (r, log[-3000:])
    assert "varo-installer:" not in log, log[-3000:]
    assert machine.read_text(CONFIG) == enrolled
    assert machine.installer_log() == installer_log, "the installer ran"
    assert len(portal.requests) == requests
    assert machine.service_state() == ("RUNNING", pid)

    # A repair: Wine's msiexec may refuse /fa; whatever it does, no installer runs.
    r, log = msiexec(machine, tmp_path, "/fa", msi, f"SERVER={elsewhere}", "CODE=KEY-OF-SOMEONE-ELSE")
    print(f"msiexec /fa under Wine: exit {r.rc}")
    assert "varo-installer:" not in log, log[-3000:]
    assert machine.read_text(CONFIG) == enrolled
    assert machine.installer_log() == installer_log, "the installer ran"
    assert machine.service_state() == ("RUNNING", pid)
