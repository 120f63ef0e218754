"""Console installs of the real stamped installer under Wine (`--non-interactive`): fresh install,
update, the rollback paths, enrollment failure, downloads that must change nothing, the ad-hoc
refusal over a persistent agent, and the agent log excerpt after every run. The enrollment key
must never show up in what the installer prints or logs."""

from __future__ import annotations

import json

import pytest

from bed import BUILD_PATH, VERSION_PATH

AGENT = r"C:\Program Files\Varo\varo-agent.exe"
BACKUP = AGENT + ".old"
PARKED = AGENT + ".new"
CONFIG = r"C:\ProgramData\Varo\agent.toml"
PREVIOUS_SHA_PATH = "/static/downloads/varo-agent/windows/previous/version.json"
SERVICE_KEY = r"HKLM\SYSTEM\CurrentControlSet\Services\VaroAgent"
KEY = "E2E-key-5d1f9c-do-not-print"
EXCERPT = "line(s) of C:\\ProgramData\\Varo\\agent.log ---"


def lines(text: str) -> list[str]:
    return text.replace("\r\n", "\n").splitlines()


def install(machine, stamp, tmp_path, portal, mode="persistent", name="varo-installer.exe"):
    """One console run of a freshly stamped installer; checks what every run must hold."""
    exe = stamp(tmp_path, portal.url, KEY, site="site-e2e", mode=mode, name=name)
    r = machine.run(exe, ["--non-interactive"], timeout=300)
    # Shown with `pytest -rP`: what a script would see of each run.
    print(f"{name} ({mode}): exit {r.rc}, last line: {last_line(r)!r}")
    assert not r.timed_out, r
    # The key is a secret: only its length may be shown.
    assert KEY not in r.stdout and KEY not in r.stderr, r
    assert KEY not in machine.installer_log()
    assert f"Enrollment key: provided ({len(KEY)} chars)" in r.stdout, r
    # The agent log excerpt (or why it could not be read) comes after every run.
    assert EXCERPT in r.stdout or "Could not read C:\\ProgramData\\Varo\\agent.log: " in r.stdout, r
    return r


def last_line(r) -> str:
    out = lines(r.stdout)
    return out[-1] if out else ""


def agent_bytes(machine) -> bytes | None:
    p = machine.unix_path(AGENT)
    return p.read_bytes() if p.exists() else None


def exists(machine, win_path) -> bool:
    return machine.unix_path(win_path).exists()


def image_path(machine) -> str | None:
    r = machine.run("reg.exe", ["query", SERVICE_KEY, "/v", "ImagePath"], timeout=60)
    return r.stdout.strip() if r.rc == 0 else None


def publish_previous(portal, data: bytes) -> None:
    import hashlib
    portal.set_previous(data)
    portal.set_path(PREVIOUS_SHA_PATH, json.dumps({"sha256": hashlib.sha256(data).hexdigest()}).encode(),
                    "application/json")


@pytest.fixture
def older(machine, stamp, tmp_path, portal, agent_build):
    """An older build (version 1) installed and running as the service."""
    v1 = agent_build(version="1")
    portal.set_build(v1)
    r = install(machine, stamp, tmp_path, portal, name="first.exe")
    assert (r.rc, last_line(r)) == (0, "INSTALL_OK"), r
    state, pid = machine.service_state()
    assert state == "RUNNING" and pid, (state, pid)
    return v1


def assert_rolled_back_to(machine, r, good: bytes, bad: bytes):
    assert r.rc == 2, r
    assert last_line(r).startswith("INSTALL_FAILED:") and last_line(r).endswith("; rolled back to previous build"), r
    assert "Varo agent installation failed and was rolled back: " in r.stderr, r
    assert "Log file: C:\\ProgramData\\Varo\\installer.log" in r.stderr, r
    assert "Rolled back to previous build; please send agent.log to support." in r.stdout, r
    assert agent_bytes(machine) == good
    assert machine.unix_path(PARKED).read_bytes() == bad
    assert not exists(machine, BACKUP)
    state, pid = machine.wait_service_state("RUNNING", timeout=20)
    assert state == "RUNNING" and pid, (state, pid)
    assert not machine.staged_temp_files()


def test_fresh_install(machine, stamp, tmp_path, portal, agent_build):
    build = agent_build(version="2")
    portal.set_build(build)
    r = install(machine, stamp, tmp_path, portal)
    assert (r.rc, last_line(r)) == (0, "INSTALL_OK"), r
    out = lines(r.stdout)
    state, pid = machine.service_state()
    assert state == "RUNNING" and pid
    assert f"Service 'VaroAgent' is running as PID {pid}." in out, r
    assert f"The VaroAgent Windows service is running as PID {pid}." in out, r
    assert any(l.startswith("Verified SHA-256 against server version.json: ") for l in out), r
    assert agent_bytes(machine) == build
    assert not exists(machine, BACKUP) and not machine.staged_temp_files()
    assert 'support_mode = "persistent"' in machine.read_text(CONFIG)
    assert image_path(machine) and '"C:\\Program Files\\Varo\\varo-agent.exe" service' in image_path(machine)
    # The excerpt shows what the new agent wrote while it was enrolled and started.
    tail = r.stdout[r.stdout.index(EXCERPT):]
    assert "service running (mode run)" in tail, r


def test_update_over_running_older_build(older, machine, stamp, tmp_path, portal, agent_build):
    v2 = agent_build(version="2")
    portal.set_build(v2)
    r = install(machine, stamp, tmp_path, portal)
    assert (r.rc, last_line(r)) == (0, "INSTALL_OK"), r
    assert "Backed up existing C:\\Program Files\\Varo\\varo-agent.exe to C:\\Program Files\\Varo\\varo-agent.exe.old" in r.stdout
    assert "Removed backup C:\\Program Files\\Varo\\varo-agent.exe.old" in r.stdout
    assert agent_bytes(machine) == v2
    assert not exists(machine, BACKUP) and not machine.staged_temp_files()
    assert machine.service_state()[0] == "RUNNING"
    assert 'agent_version = "2"' in machine.read_text(CONFIG)


def test_build_that_stops_after_reporting_running_is_rolled_back_from_the_backup(
        older, machine, stamp, tmp_path, portal, agent_build):
    bad = agent_build(version="2", service="run_then_stop", stop_after_ms=0)
    portal.set_build(bad)
    r = install(machine, stamp, tmp_path, portal)
    assert "Startup verification failed: service 'VaroAgent' did not reach RUNNING within 15 s" in r.stdout, r
    assert "Moved failed binary to C:\\Program Files\\Varo\\varo-agent.exe.new" in r.stdout
    assert not portal.requests_to("/previous/varo-agent.exe"), "the backup needs no download"
    assert_rolled_back_to(machine, r, older, bad)
    assert "service failing with exit code" in r.stdout[r.stdout.index(EXCERPT):]


def test_build_the_service_manager_cannot_start_is_rolled_back(older, machine, stamp, tmp_path, portal, agent_build):
    bad = agent_build(version="2", service="exit")
    portal.set_build(bad)
    r = install(machine, stamp, tmp_path, portal)
    assert "Registered service 'VaroAgent'" in r.stdout and "Started service 'VaroAgent'" not in r.stdout, r
    assert "Startup verification failed: sc.exe start failed: " in r.stdout, r
    assert_rolled_back_to(machine, r, older, bad)


def test_without_backup_the_published_previous_build_is_used(machine, stamp, tmp_path, portal, agent_build):
    bad = agent_build(version="2", service="run_then_stop", stop_after_ms=0)
    previous = agent_build(version="1")
    portal.set_build(bad)
    publish_previous(portal, previous)
    r = install(machine, stamp, tmp_path, portal)
    assert f"Downloaded previous build from {portal.url}/static/downloads/varo-agent/windows/previous/varo-agent.exe" in r.stdout, r
    assert "Verified SHA-256 of previous build against " in r.stdout, r
    assert_rolled_back_to(machine, r, previous, bad)


def test_previous_build_over_plain_http_without_checksum_is_not_used(machine, stamp, tmp_path, portal, agent_build):
    bad = agent_build(version="2", service="run_then_stop", stop_after_ms=0)
    portal.set_build(bad)
    portal.set_previous(agent_build(version="1"))
    r = install(machine, stamp, tmp_path, portal)
    assert r.rc == 1, r
    assert "publishes no SHA-256 for it; not using it." in r.stdout, r
    assert last_line(r).endswith("; no previous build available to roll back to"), r
    # Nothing usable to restore: the first install is undone, its build removed and the service
    # it registered left registered and stopped.
    assert agent_bytes(machine) is None
    assert f"Removed the undone build from {AGENT}" in lines(r.stdout), r
    assert machine.service_state()[0] == "STOPPED"


def test_without_backup_and_without_previous_build_the_install_fails(machine, stamp, tmp_path, portal, agent_build):
    bad = agent_build(version="2", service="run_then_stop", stop_after_ms=0)
    portal.set_build(bad)
    r = install(machine, stamp, tmp_path, portal)
    url = f"{portal.url}/static/downloads/varo-agent/windows/previous/varo-agent.exe"
    assert f"No previous build at {url} (HTTP 404 Not Found); cannot roll back further." in lines(r.stdout), r
    assert "No previous build available on the server to roll back to." in lines(r.stdout), r
    assert r.rc == 1, r
    assert last_line(r).startswith("INSTALL_FAILED:service 'VaroAgent' did not reach RUNNING within 15 s"), r
    assert last_line(r).endswith("; no previous build available to roll back to"), r
    assert "Varo agent installation failed: " in r.stderr
    assert agent_bytes(machine) is None, "a first install without a build to go back to is undone"
    assert not machine.staged_temp_files()


def test_enrollment_failure_is_one_result_line(machine, stamp, tmp_path, portal, agent_build):
    portal.set_build(agent_build(version="2", enroll_exit=3, enroll_stdout="contacting portal\n",
                                 enroll_stderr="error: enrollment key rejected\n"))
    r = install(machine, stamp, tmp_path, portal)
    assert r.rc == 1, r
    # A fresh machine has no agent to put back, and the result claims no rollback.
    assert last_line(r) == ("INSTALL_FAILED:varo-agent enroll exited with code 3 | contacting portal |  | "
                            "error: enrollment key rejected"), r
    assert machine.service_state() == (None, None)
    assert not machine.staged_temp_files()


@pytest.mark.parametrize("fault", ["checksum mismatch", "build 404"])
def test_failed_download_leaves_the_old_agent_untouched(fault, older, machine, stamp, tmp_path, portal, agent_build):
    before = (agent_bytes(machine), machine.read_text(CONFIG), image_path(machine))
    portal.set_build(agent_build(version="2"))
    if fault == "checksum mismatch":
        portal.set_version_json(json.dumps({"sha256": "0" * 64}))
    else:
        portal.fault(BUILD_PATH, status=404)
    r = install(machine, stamp, tmp_path, portal)
    assert r.rc == 1, r
    if fault == "checksum mismatch":
        assert last_line(r).startswith("INSTALL_FAILED:SHA-256 mismatch for varo-agent.exe: expected " + "0" * 64), r
    else:
        assert "HTTP status client error (404 Not Found)" in last_line(r), r
    # Binary, enrollment and registration stay; the sweep before the download ended the running
    # worker (Windows' recovery actions start it again, Wine has none).
    assert "Cleaning up any leftover" in r.stdout, r
    assert "Removed stale config" not in r.stdout, r
    after = (agent_bytes(machine), machine.read_text(CONFIG), image_path(machine))
    assert after == before
    assert not exists(machine, BACKUP) and not machine.staged_temp_files()


def test_ad_hoc_run_over_a_persistent_agent_is_refused_before_any_change(older, machine, stamp, tmp_path, portal):
    before = (agent_bytes(machine), machine.read_text(CONFIG), image_path(machine), machine.service_state())
    requests = len(portal.requests)
    r = install(machine, stamp, tmp_path, portal, mode="ad_hoc", name="support.exe")
    assert r.rc == 1, r
    assert last_line(r) == (
        "INSTALL_FAILED:this device already has a persistent Varo agent installed (config: "
        "C:\\ProgramData\\Varo\\agent.toml). Refusing to run the one-time support installer here so it "
        "doesn't overwrite, downgrade, or uninstall the persistent agent. To replace the persistent agent "
        "intentionally, remove it from the Varo portal first."), r
    assert (agent_bytes(machine), machine.read_text(CONFIG), image_path(machine), machine.service_state()) == before
    assert len(portal.requests) == requests
