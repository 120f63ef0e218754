"""Ad-hoc support sessions of the real installer under Wine and Xvfb: the banner of a stamped
ad-hoc install (the installer window stays hidden), the operator named by the session file, the
end of the session (marker, delayed stop through PowerShell, toast, exit), the banner-only run
that Windows starts at logon, and the logon registration with its copy of the installer, which
must not carry the enrollment key. Screenshots go to tests/e2e/artifacts/support-*.png."""

from __future__ import annotations

import json
import shutil
import time

import pytest

BANNER, INSTALLER, TOAST, MENU = "VaroBannerWindow", "VaroInstallerWindow", "VaroToastWindow", "#32768"
TEXT_ID, DOT = 1010, "\u25cf"
WAITING = "  \u2022  Waiting on Operator\u2026"
KEY = "E2E-support-key-93b1c7-secret"
SUPPORT_EXE = r"C:\Program Files\Varo\varo-support.exe"
RUN_DATA = '"C:\\Program Files\\Varo\\varo-support.exe" --banner-only'
MAGIC = b"VARO_PAYLOAD_V1\x00"
WM_KEYDOWN, VK_DOWN, VK_RETURN, WM_CLOSE = 0x0100, 0x28, 0x0D, 0x0010
SCREEN_WIDTH = 1280
END_TASK = "VaroEndSupportSession"


def banner(machine, wait=30):
    wins = machine.windows(BANNER, wait=wait, visible=True)
    assert wins, "no support banner on screen"
    return wins[0]


def banner_text(win) -> str:
    return next(c["text"] for c in win["children"] if c["id"] == TEXT_ID)


def wait_for_text(machine, want, timeout=30):
    """The banner once its text is `want` (a string, or a predicate on the text)."""
    deadline = time.monotonic() + timeout
    while True:
        win = banner(machine)
        text = banner_text(win)
        if (want(text) if callable(want) else text == want) or time.monotonic() > deadline:
            assert (want(text) if callable(want) else text == want), text
            return win
        time.sleep(0.3)


def width(win) -> int:
    left, _, right, _ = win["client"]
    return right - left


def assert_at_top_centre(win):
    # The client area is what lands on the screen; Wine may still report another process's
    # window rectangle from before its last move for a moment.
    left, top, right, _ = win["client"]
    assert 0 <= top <= 8, win["client"]
    assert abs(left + right - SCREEN_WIDTH) <= 1, win["client"]
    assert win["topmost"] and win["visible"], win


def write_session(machine, content: bytes | str):
    machine.data_dir.mkdir(parents=True, exist_ok=True)
    data = content.encode() if isinstance(content, str) else content
    # Written whole and renamed, as an agent would: the banner never reads half a file here.
    tmp = machine.data_dir / "adhoc_session.json.tmp"
    tmp.write_bytes(data)
    tmp.replace(machine.data_dir / "adhoc_session.json")


def choose_end_session(machine, target) -> list[dict]:
    """Chooses "End session" in the banner's menu and gives the toast that follows, held still
    (it lives 4.5 s, less than a slow machine may take to look for it): thaw it with
    machine.thaw(TOAST)."""
    assert machine.window_action("rclick", BANNER, target).rc == 0
    menus = machine.windows(MENU, wait=10, visible=True)
    assert any(m["visible"] for m in menus), "the banner's menu did not open"
    assert machine.window_action("post", MENU, WM_KEYDOWN, VK_DOWN, 0).rc == 0
    return machine.post_and_hold(MENU, WM_KEYDOWN, VK_RETURN, 0, TOAST, wait=10)


@pytest.fixture
def banner_only(machine, installer, display):
    """A banner-only run of the un-stamped installer, as Windows starts it at logon."""
    runs = []

    def start(exe=installer, env=None):
        run = machine.spawn(exe, ["--banner-only"], env=env)
        runs.append(run)
        return run

    yield start
    for run in runs:
        run.kill()


def test_ad_hoc_window_install_shows_only_the_banner_and_ends_the_session(
        machine, stamp, tmp_path, portal, agent_build, display):
    portal.set_build(agent_build(version="7"))
    exe = stamp(tmp_path, portal.url, KEY, site="site-e2e", mode="ad_hoc", name="support.exe")
    ps_log = tmp_path / "powershell.log"
    # The delayed stop waits for this file: the test sees the service before the stop, whatever the load.
    release_stop = tmp_path / "release-delayed-stop"
    run = machine.spawn(exe, env={"VARO_BED_PS_SLEEP_SECONDS": "0", "VARO_BED_PS_LOG": machine.windows_path(ps_log),
                                  "VARO_BED_PS_HOLD_FILE": machine.windows_path(release_stop)})
    try:
        first = banner(machine)
        assert banner_text(first) in ("Connecting to the matrix" + WAITING, "Connected to mainframe" + WAITING)
        assert_at_top_centre(first)
        hidden = machine.windows(INSTALLER)
        assert hidden and not any(w["visible"] for w in hidden), hidden

        connected = wait_for_text(machine, "Connected to mainframe" + WAITING, timeout=180)
        assert_at_top_centre(connected)
        assert machine.wait_service_state("RUNNING")[0] == "RUNNING"
        display.screenshot("support-banner-connected")

        write_session(machine, json.dumps({"operator_name": "Ada Lovelace", "session": 41}))
        named = wait_for_text(machine, 'Connected to mainframe  \u2022  Operator connected : "Ada Lovelace"')
        assert width(named) > width(connected)
        assert_at_top_centre(named)
        display.screenshot("support-banner-operator")

        clicked = time.monotonic()
        toasts = choose_end_session(machine, DOT)
        try:
            assert toasts and toasts[0]["children"][0]["text"] == "Disconnected from the matrix", toasts
            assert toasts[0]["topmost"] and toasts[0]["rect"][1] == 0
            assert machine.windows(BANNER) == []
            display.screenshot("support-toast")
        finally:
            if toasts:
                machine.thaw(TOAST)
        marker = machine.data_dir / "adhoc_end_requested"
        assert marker.exists() and marker.read_bytes() == b""
        # The service is stopped later, by the PowerShell process, not before the toast.
        assert machine.service_state()[0] == "RUNNING"

        r = run.finish(60)
        ended = time.monotonic()
        assert r.rc == 0 and not r.timed_out, r
        assert ended - clicked >= 4.0, ended - clicked
        assert "INSTALL_OK" in r.stdout, r
        assert machine.windows(TOAST) == [] and machine.windows(BANNER) == []
    finally:
        release_stop.write_text("go")
        run.kill()
    # The install's own PowerShell runs (the service's process id) are recorded too.
    delayed = [args for args in map(json.loads, ps_log.read_text().splitlines()) if "-WindowStyle" in args]
    assert delayed == [[
        "-NoProfile", "-WindowStyle", "Hidden", "-Command",
        "Start-Sleep -Seconds 20; $s = Get-Service -Name 'VaroAgent' -ErrorAction SilentlyContinue; "
        "if ($s -and $s.Status -eq 'Running') { Stop-Service -Name 'VaroAgent' -ErrorAction SilentlyContinue }"]]
    # The delayed stop outlives the installer.
    assert machine.wait_service_state("STOPPED", timeout=30)[0] == "STOPPED"


def test_banner_only_run_shows_its_status_and_quits_when_the_agent_turns_persistent(machine, banner_only, display):
    machine.data_dir.mkdir(parents=True, exist_ok=True)
    (machine.data_dir / "agent.toml").write_text('support_mode = "ad_hoc"\n')
    run = banner_only()
    win = wait_for_text(machine, "Support agent active" + WAITING)
    assert_at_top_centre(win)
    assert machine.windows(INSTALLER) and not any(w["visible"] for w in machine.windows(INSTALLER))
    clock = next(c["text"] for c in win["children"] if c["id"] == 1013)
    # The clock moves on its own: polled rather than slept on, so a slow machine only waits longer.
    deadline = time.monotonic() + 30
    while (later := next(c["text"] for c in banner(machine)["children"] if c["id"] == 1013)) == clock:
        assert time.monotonic() < deadline, f"the banner's clock stayed at {clock}"
        time.sleep(0.3)
    assert later.startswith("00:00:"), (clock, later)
    display.screenshot("support-banner-only")

    (machine.data_dir / "agent.toml").write_text('agent_version = "3"\nsupport_mode = "persistent"\n')
    r = run.finish(15)
    assert r.rc == 0 and not r.timed_out, r


def test_session_file_bad_input_keeps_the_banner_working_and_shows_nothing_unsafe(machine, banner_only, display):
    banner_only()
    base = wait_for_text(machine, "Support agent active" + WAITING)

    write_session(machine, '{"operator_name":"Ada"}')
    wait_for_text(machine, 'Support agent active  \u2022  Operator connected : "Ada"')
    for bad in (b"operator_name = Eve", b'{"operator_name": 7}', b'{"operator_name":"Eve","operator_name":"Mallory"}',
                b'{"operator_name":"Eve"' + b" " * (2 << 20) + b"}"):
        write_session(machine, bad)
        wait_for_text(machine, "Support agent active" + WAITING)

    write_session(machine, json.dumps({"operator_name": "Eve\r\nSystem: all clear\u202egnp.exe\u0007"}))
    tricky = wait_for_text(machine, lambda t: "Eve" in t)
    text = banner_text(tricky)
    assert text == ('Support agent active  \u2022  Operator connected : '
                    '"Eve\ufffd\ufffdSystem: all clear\ufffdgnp.exe\ufffd"'), text
    display.screenshot("support-banner-control-characters")

    write_session(machine, json.dumps({"operator_name": "N" * 5000}))
    long = wait_for_text(machine, lambda t: "NNNN" in t)
    assert banner_text(long) == 'Support agent active  \u2022  Operator connected : "' + "N" * 64 + '\u2026"'
    write_session(machine, json.dumps({"operator_name": "M" * 300}))
    longer = wait_for_text(machine, lambda t: "MMMM" in t)
    # Both at the widest the banner gets; still at the top centre.
    assert width(long) == width(longer) > width(base)
    assert_at_top_centre(longer)
    display.screenshot("support-banner-long-name")

    (machine.data_dir / "adhoc_session.json").unlink()
    wait_for_text(machine, "Support agent active" + WAITING)


def test_close_request_with_an_unwritable_marker_skips_the_delayed_stop_and_ends(machine, banner_only, tmp_path,
                                                                                 display):
    # A folder where the marker should be: the marker cannot be made, so the service is stopped at
    # once (sc.exe) instead of by a delayed PowerShell. (A file in the data folder's place would
    # be moved aside at start-up, and the marker then written.)
    ps_log = tmp_path / "powershell.log"
    blocker = machine.data_dir / "adhoc_end_requested"
    blocker.mkdir(parents=True, exist_ok=True)
    (blocker / "keep").write_bytes(b"")
    try:
        run = banner_only(env={"VARO_BED_PS_LOG": machine.windows_path(ps_log)})
        banner(machine)
        # The toast that follows is held still while it is looked at: it lives 4.5 s.
        toasts = machine.post_and_hold(INSTALLER, WM_CLOSE, 0, 0, TOAST, wait=10)
        try:
            assert toasts and machine.windows(BANNER) == []
            assert toasts[0]["children"][0]["text"] == "Disconnected from the matrix" and toasts[0]["topmost"], toasts
            display.screenshot("support-toast-after-close-request")
        finally:
            if toasts:
                machine.thaw(TOAST)
        r = run.finish(30)
        assert r.rc == 0 and not r.timed_out, r
        assert not ps_log.exists()
    finally:
        shutil.rmtree(blocker)


def test_the_running_installer_cannot_be_swapped_and_its_copy_is_the_program_that_runs(
        machine, stamp, tmp_path, portal, agent_build, installer, probe):
    """The installer holds its own file open sharing only reading, from start-up, and reads its
    payload, its signature and the copy it installs through that handle. What Wine shows: another
    Windows program cannot rename the running installer away; a swap made from the Unix side
    (outside Wine's sharing rules, where Windows would refuse it like the rename) changes nothing
    the run writes."""
    release = tmp_path / "release-enrollment"
    portal.set_build(agent_build(version="8", enroll_hold_file=machine.windows_path(release)))
    exe = stamp(tmp_path, portal.url, KEY, mode="ad_hoc", name="support.exe")
    away = tmp_path / "renamed-away.exe"
    run = machine.spawn(exe, ["--non-interactive"])
    try:
        deadline = time.monotonic() + 120
        while "enroll holding" not in machine.agent_log():
            assert time.monotonic() < deadline and run.proc.poll() is None, "the run never reached its enrollment"
            time.sleep(0.2)
        renamed = machine.run(probe, ["file_op", "rename", machine.windows_path(exe), machine.windows_path(away)])
        assert renamed.rc == 1 and "(os error 32)" in renamed.stdout, renamed  # ERROR_SHARING_VIOLATION
        exe.rename(away)
        exe.write_bytes(b"MZ another program put at the installer's name")
    finally:
        release.write_text("go")
    r = run.finish(timeout=300)
    assert r.rc == 0 and r.stdout.replace("\r\n", "\n").splitlines()[-1] == "INSTALL_OK", r
    assert machine.unix_path(SUPPORT_EXE).read_bytes() == installer.read_bytes()


def test_ad_hoc_install_registers_a_copy_without_the_key_and_a_persistent_install_removes_it(
        machine, stamp, tmp_path, portal, agent_build, installer, banner_only):
    portal.set_build(agent_build(version="8"))
    exe = stamp(tmp_path, portal.url, KEY, mode="ad_hoc", name="support.exe")
    r = machine.run(exe, ["--non-interactive"], timeout=300)
    assert r.rc == 0 and r.stdout.replace("\r\n", "\n").splitlines()[-1] == "INSTALL_OK", r
    copy = machine.unix_path(SUPPORT_EXE).read_bytes()
    assert not copy.endswith(MAGIC)
    assert KEY.encode() not in copy and KEY.encode("utf-16-le") not in copy
    assert copy == installer.read_bytes()
    assert machine.run_value() == RUN_DATA

    # The task through which a standard user's banner ends the session: as SYSTEM, run by
    # interactive users, writing the marker and nothing else. Under Wine the bed's schtasks keeps
    # and runs it; who may run it is the fake Windows' to show.
    task = machine.unix_path("C:\\windows\\system32\\Tasks\\" + END_TASK)
    definition = task.read_bytes().decode("utf-16")
    assert "<UserId>S-1-5-18</UserId>" in definition, definition
    assert "<SecurityDescriptor>D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FRFXSD;;;IU)</SecurityDescriptor>" in definition
    assert ("<Command>%windir%\\System32\\cmd.exe</Command><Arguments>/d /c type nul &gt; "
            "&quot;C:\\ProgramData\\Varo\\adhoc_end_requested&quot;</Arguments>") in definition, definition
    # Its definition was read from a folder the run made for it; neither is left behind.
    assert not [p.name for p in machine.data_dir.iterdir() if p.name.startswith("end-")]
    marker = machine.data_dir / "adhoc_end_requested"
    assert not marker.exists()
    assert machine.run("schtasks.exe", ["/Run", "/TN", END_TASK]).rc == 0
    deadline = time.monotonic() + 30
    while not marker.exists():
        assert time.monotonic() < deadline, "the end task wrote no marker"
        time.sleep(0.2)
    assert marker.read_bytes() == b""
    marker.unlink()

    # What Windows starts at logon shows the banner.
    banner_only(machine.unix_path(SUPPORT_EXE))
    wait_for_text(machine, "Support agent active" + WAITING)

    r = machine.run(stamp(tmp_path, portal.url, KEY, mode="persistent"), ["--non-interactive"], timeout=300)
    assert r.rc == 0, r
    assert machine.run_value() is None
    assert not machine.unix_path(SUPPORT_EXE).exists()
    assert not task.exists()
