"""Window installs of the real stamped installer under Wine and Xvfb: the double-click path.
The window is read and driven through wininspect as a user would (Close, the close box), its
look is checked on a screenshot, and scripts still get the result line and the exit status."""

from __future__ import annotations

import subprocess
import time

import pytest

from test_install import AGENT, publish_previous

CLS = "VaroInstallerWindow"
KEY = "E2E-window-key-77c1"
WIDTH, HEIGHT = 700, 540
# Colours of the look, as they land in a 24-bit screenshot.
BACKGROUND, ACCENT, MUTED = (0x05, 0x07, 0x0D), (0x2D, 0xE2, 0xFF), (0x3C, 0x4A, 0x6E)
DONE_STATUSES = ("Installation complete.", "Installation failed.", "Rolled back to previous build.")


def control(window: dict, cid: int) -> dict:
    return next(c for c in window["children"] if c["id"] == cid)


def terminal_lines(window: dict) -> list[str]:
    return control(window, 1001)["text"].split("\r\n")


def wait_for_status(machine, want, timeout=120) -> dict:
    """The window once its status line shows one of `want` (any finished status when empty)."""
    deadline = time.monotonic() + timeout
    seen = None
    while time.monotonic() < deadline:
        wins = [w for w in machine.windows(CLS) if w["visible"]]
        if wins:
            seen = control(wins[0], 1002)["text"]
            if seen in want:
                return wins[0]
        time.sleep(0.5)
    pytest.fail(f"status never became {want}; last seen {seen!r}")


def start_window_install(machine, stamp, tmp_path, portal, site="site-win"):
    exe = stamp(tmp_path, portal.url, KEY, site=site)
    run = machine.spawn(exe)
    wins = machine.windows(CLS, wait=60, visible=True)
    if not wins:
        run.kill()
        pytest.fail(f"installer window did not appear: {run.finish(5)}")
    return run, wins[0]


def close_with_button(machine, run):
    assert machine.window_action("click", CLS, "Close").rc == 0
    res = run.finish(60)
    assert not res.timed_out, res
    return res


def screen_pixels(path, display):
    raw = subprocess.run(["convert", str(path), "rgb:-"], capture_output=True, check=True, timeout=60).stdout
    assert len(raw) == display.width * display.height * 3
    return lambda x, y: tuple(raw[(y * display.width + x) * 3:(y * display.width + x) * 3 + 3])


def test_window_install_runs_to_the_end_and_closes_with_its_status(machine, stamp, tmp_path, portal, agent_build,
                                                                  display):
    # The enrollment waits until the test has tried closing the window while the run goes on; a
    # long agent log takes the terminal view past an edit control's default limit of about 30000
    # characters.
    long_log = "\n".join(f"chatty line {i:03d} " + "x" * 240 for i in range(190))
    release = tmp_path / "release-enrollment"
    portal.set_build(agent_build(version="2", enroll_hold_file=machine.windows_path(release), log_lines=long_log))
    run, win = start_window_install(machine, stamp, tmp_path, portal)
    try:
        assert win["text"] == "Varo Endpoint Setup"
        left, top, right, bottom = win["rect"]
        assert (right - left, bottom - top) == (WIDTH, HEIGHT)
        # Centred on the work area (the whole screen here: no task bar under Xvfb).
        assert (left, top) == ((display.width - WIDTH) // 2, (display.height - HEIGHT) // 2), win["rect"]
        close = control(win, 1003)
        assert (close["text"], close["enabled"]) == ("Close", False)
        assert control(win, 1002)["text"].startswith("Installing\u2026"), win
        assert control(win, 1004)["text"] == "VARO"
        assert control(win, 1010)["text"] == "// installation terminal"
        assert control(win, 1005)["text"] == f"{portal.url}  \u2022  site-win"

        # While the install runs, neither the close box nor the disabled button end it.
        assert machine.window_action("close", CLS).rc == 0
        assert machine.window_action("click", CLS, "Close").rc == 3
        time.sleep(1.5)
        assert run.proc.poll() is None, "the window closed while the install was running"
        during = [w for w in machine.windows(CLS) if w["visible"]]
        assert during and not control(during[0], 1003)["enabled"]
        if control(during[0], 1002)["text"].startswith("Installing\u2026"):
            # The disabled Close button: muted fill.
            pixel = screen_pixels(display.screenshot("window-install-running"), display)
            cl, ct = during[0]["client"][:2]
            assert pixel(cl + 570, ct + 483) == MUTED, pixel(cl + 570, ct + 483)
        release.write_text("go")

        win = wait_for_status(machine, DONE_STATUSES)
        assert control(win, 1002)["text"] == "Installation complete.", win
        assert control(win, 1003)["enabled"]
        shot = display.screenshot("window-install-complete")
        check_the_look(shot, display, win)
    finally:
        if run.proc.poll() is None and not control(win, 1003)["enabled"]:
            run.kill()

    lines = terminal_lines(win)
    state, pid = machine.service_state()
    assert state == "RUNNING" and pid
    assert lines[:5] == ["Varo Endpoint Installer", f"Server:  {portal.url}", "Site ID: site-win",
                         f"Enrollment key: provided ({len(KEY)} chars)", ""], lines
    excerpt = next(i for i, l in enumerate(lines) if l.startswith("\t--- last "))
    assert lines[excerpt - 1] == "" and excerpt > 5
    assert sum(1 for l in lines if "chatty line " in l) == 190 and len("\n".join(lines)) > 40000
    assert lines[-5:] == ["", "Varo agent installation finished.", f"VaroAgent service is running as PID {pid}.",
                          "The device should appear online in the Varo portal shortly.", ""], lines
    # The flow's progress lines go to standard output only.
    assert not any(l.startswith("Verified SHA-256") for l in lines)
    assert KEY not in "\n".join(lines)

    res = close_with_button(machine, run)
    assert res.rc == 0, res
    out = res.stdout.replace("\r\n", "\n").splitlines()
    assert out[-1] == "INSTALL_OK", res
    assert any(l.startswith("Verified SHA-256 against server version.json: ") for l in out), res
    assert machine.window_action("gone", CLS, 5000).rc == 0


def check_the_look(shot, display, win):
    pixel = screen_pixels(shot, display)
    cl, ct, cr, cb = win["client"]
    # The window is drawn where its client area is: background in the corners between controls.
    for x, y in ((cl + 5, ct + 5), (cr - 5, ct + 5), (cl + 5, cb - 5), (cl + 690, ct + 200)):
        assert pixel(x, y) == BACKGROUND, (x, y, pixel(x, y))
    # The accent rule under the wordmark, 660 x 2 at (20, 54).
    for x in (cl + 20, cl + 300, cl + 679):
        for y in (ct + 54, ct + 55):
            assert pixel(x, y) == ACCENT, (x, y, pixel(x, y))
    assert pixel(cl + 300, ct + 57) == BACKGROUND
    # The wordmark: accent-coloured glyphs in its rectangle (20, 20, 660 x 30).
    wordmark = [pixel(x, y) for y in range(ct + 20, ct + 50) for x in range(cl + 20, cl + 200)]
    assert wordmark.count(ACCENT) > 100, "no accent-coloured wordmark"
    # The enabled Close button is filled with the accent.
    assert pixel(cl + 570, ct + 483) == ACCENT


@pytest.mark.parametrize("case", ["failed", "rolled_back"])
def test_failed_and_rolled_back_window_runs_end_with_their_status(case, machine, stamp, tmp_path, portal,
                                                                 agent_build):
    if case == "failed":
        portal.fault("/varo-agent.exe", status=404)
        want_status, want_line = "Installation failed.", "Installation failed: downloading "
    else:
        good = agent_build(version="1")
        publish_previous(portal, good)
        portal.set_build(agent_build(version="2", service="run_then_stop", stop_after_ms=0))
        want_status, want_line = "Rolled back to previous build.", "Installation failed and was rolled back: "
    run, win = start_window_install(machine, stamp, tmp_path, portal, site="")
    try:
        assert control(win, 1005)["text"] == f"{portal.url}  \u2022  (no site)"
        win = wait_for_status(machine, DONE_STATUSES, timeout=180)
    finally:
        if run.proc.poll() is None and not control(win, 1003)["enabled"]:
            run.kill()
    assert control(win, 1002)["text"] == want_status, win
    lines = terminal_lines(win)
    assert any(l.startswith(want_line) for l in lines), lines
    assert lines[-3:] == [next(l for l in lines if l.startswith(want_line)),
                          "Log file: C:\\ProgramData\\Varo\\installer.log", ""], lines
    assert control(win, 1003)["enabled"]
    # A close request now ends the window; a finished run, failed or not, closes with 0.
    assert machine.window_action("close", CLS).rc == 0
    res = run.finish(60)
    assert res.rc == 0 and not res.timed_out, res
    assert res.stdout.replace("\r\n", "\n").splitlines()[-1].startswith("INSTALL_FAILED:"), res
    if case == "rolled_back":
        assert machine.unix_path(AGENT).read_bytes() == good


def test_window_run_without_a_server_says_why_in_a_message_box(machine, installer):
    """An un-stamped installer double-clicked without options: the error is printed, shown in a
    message box, and the run ends with 1 once it is dismissed; no installer window appears."""
    run = machine.spawn(installer)
    try:
        boxes = machine.windows("#32770", wait=60, visible=True)
        assert boxes, f"no message box: {run.finish(5) if run.proc.poll() is not None else 'still running'}"
        box = boxes[0]
        texts = [c["text"] for c in box["children"]]
        assert box["text"] == "Varo Endpoint Setup", box
        assert any("no server URL available" in t for t in texts), texts
        assert machine.windows(CLS) == []
        assert run.proc.poll() is None, "the process ended before the message box was dismissed"
        assert machine.window_action("click", "#32770", "OK").rc == 0
        res = run.finish(30)
    finally:
        run.kill()
    assert res.rc == 1 and not res.timed_out, res
    assert res.stderr.startswith("Error: "), res
    assert res.stdout == "", res
