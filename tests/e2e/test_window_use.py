"""The installer window as people use it, under Wine and Xvfb with real X input (xdotool): the
terminal view while the user clicks, selects and scrolls in it, and the keyboard. The window is
the product's own, run by varo-probe with a scripted worker whose lines arrive at a known pace."""

from __future__ import annotations

import json
import time

import pytest

from test_window_install import screen_pixels

CLS = "VaroInstallerWindow"
LOG_VIEW, STATUS, CLOSE = 1001, 1002, 1003
ACCENT = (0x2D, 0xE2, 0xFF)


def inspect(machine, verb, *args) -> dict:
    r = machine.window_action(verb, CLS, *args)
    assert r.rc == 0, r
    return json.loads(r.stdout)


def control(window: dict, cid: int) -> dict:
    return next(c for c in window["children"] if c["id"] == cid)


def window_now(machine) -> dict:
    wins = [w for w in machine.windows(CLS) if w["visible"]]
    assert wins, "the installer window is gone"
    return wins[0]


def wait_until(what, check, timeout=60.0, step=0.2):
    deadline = time.monotonic() + timeout
    while True:
        got = check()
        if got:
            return got
        if time.monotonic() >= deadline:
            pytest.fail(f"timed out waiting for {what}")
        time.sleep(step)


def start_probe_window(machine, probe, lines, period_ms, hold_ms, *more, hurry=None):
    """The probe's window; once the file `hurry` exists, the lines still to come arrive ten times as fast."""
    options = ["--hurry", machine.windows_path(hurry)] if hurry else []
    run = machine.spawn(probe, ["window", *options, str(lines), str(period_ms), str(hold_ms), *map(str, more)])
    wins = machine.windows(CLS, wait=60, visible=True)
    if not wins:
        run.kill()
        pytest.fail(f"installer window did not appear: {run.finish(5)}")
    return run, wins[0]


def shows_last_line(view: dict, line_height: int) -> bool:
    visible = view["client_height"] // line_height
    # The text ends with CR LF, so its last line is the empty one after the newest line.
    return view["first_visible"] + visible >= view["line_count"] - 1


def test_terminal_view_appends_in_order_while_the_user_clicks_selects_and_scrolls(machine, probe, display, tmp_path):
    # Slow enough for a loaded machine: every look through the inspector is a Wine process. Once
    # the user is done, the rest of the lines come faster.
    lines = 200
    hurry = tmp_path / "hurry"
    run, win = start_probe_window(machine, probe, lines, 400, 3000, hurry=hurry)
    try:
        view = wait_until("a few lines", lambda: (v := inspect(machine, "edit", LOG_VIEW))["line_count"] >= 6 and v)
        lh = view["line_height"]
        assert lh > 0, view
        left, top = control(win, LOG_VIEW)["rect"][:2]
        # A click into the header line, then a double click on a word of the third line (the word
        # "scripted": x offset of about 24 characters), while lines keep arriving.
        display.click(left + 30, top + 2 + lh // 2)
        display.click(left + 2 + 24 * (lh * 55 // 100), top + 2 + 2 * lh + lh // 2, repeat=2)
        time.sleep(0.3)
        selected = inspect(machine, "edit", LOG_VIEW)["sel"]
        assert selected[1] > selected[0], f"the double click selected nothing: {selected}"
        text = control(window_now(machine), LOG_VIEW)["text"]
        word = text[selected[0]:selected[1]].strip()
        assert word and " " not in word and "\r" not in word, repr(word)

        # Enough lines to scroll: the view follows the newest one, the selection stays.
        view = wait_until("lines beyond the view", lambda: (v := inspect(machine, "edit", LOG_VIEW))["line_count"]
                          >= v["client_height"] // lh + 12 and v, step=1)
        assert view["sel"] == selected and shows_last_line(view, lh), view

        # The user scrolls up to read: the view stays there while lines arrive.
        display.click(left + 100, top + 100, repeat=5, button=4)
        # The waits below end as soon as the view is there; their bounds leave a loaded machine
        # time to deliver the clicks, while at 400 ms a line the last lines are a minute away.
        # It is read once the wheel is done: a loaded machine can deliver the five notches over
        # more than one look, and a look between two of them is no place the user chose. A view
        # that followed the new lines would never hold still for a second (a line every 400 ms).
        def scrolled_up_and_still():
            first = inspect(machine, "edit", LOG_VIEW)
            if shows_last_line(first, lh):
                return None
            time.sleep(1)
            now = inspect(machine, "edit", LOG_VIEW)
            return now["first_visible"] == first["first_visible"] and now

        reading = wait_until("the view scrolled up", scrolled_up_and_still, timeout=30)
        assert reading["line_count"] < lines, "all lines had arrived before the user scrolled up"
        later = wait_until("more lines", lambda: (v := inspect(machine, "edit", LOG_VIEW))["line_count"]
                           >= reading["line_count"] + 5 and v, step=1)
        assert later["first_visible"] == reading["first_visible"], (reading, later)
        assert later["sel"] == selected

        # Back down to the newest line, a page at a time through the scroll bar's trough just
        # above its down arrow: from then on the view follows again.
        right, bottom = control(win, LOG_VIEW)["rect"][2:]
        display.click(right - 10, bottom - 45, repeat=15, delay_ms=200)
        back = wait_until("the view at the bottom", lambda: shows_last_line(
            v := inspect(machine, "edit", LOG_VIEW), lh) and v, timeout=30)
        assert back["line_count"] < lines, back
        hurry.write_text("")
        wait_until("the finished status",
                   lambda: control(window_now(machine), STATUS)["text"] == "Installation complete.", timeout=180,
                   step=1)
        final = inspect(machine, "edit", LOG_VIEW)
        assert shows_last_line(final, lh) and final["sel"] == selected, final
        display.screenshot("terminal-view-after-selecting")
        got = control(window_now(machine), LOG_VIEW)["text"]
    finally:
        run.kill()
    want = ["Varo Endpoint Installer"] + [f"line {i:04d} of the scripted run: some words to select"
                                          for i in range(1, lines + 1)] + ["End of the scripted run.", ""]
    assert got.split("\r\n") == want
    assert got[selected[0]:selected[1]].strip() == word


def test_keyboard_reaches_close_and_closes_only_a_finished_window(machine, probe, display):
    run, win = start_probe_window(machine, probe, 4, 100, 5000)
    try:
        left, top, right, bottom = control(win, LOG_VIEW)["rect"]
        # Into the window as a user does; the focus is then in the terminal view.
        display.click(left + 40, top + 10)
        wait_until("the focus in the terminal view", lambda: inspect(machine, "focus")["focus"] == LOG_VIEW)
        # While the install runs, Enter and Escape close nothing and Tab finds no other control
        # (Close is disabled).
        display.key("Return", "Escape", "Tab")
        time.sleep(1)
        assert run.proc.poll() is None, "a key closed the window while the install was running"
        assert inspect(machine, "focus")["focus"] == LOG_VIEW

        # Finished: the focus moves to Close; Tab and Shift+Tab go between the two.
        wait_until("Close enabled", lambda: control(window_now(machine), CLOSE)["enabled"], timeout=30)
        wait_until("the focus on Close", lambda: inspect(machine, "focus")["focus"] == CLOSE)
        display.key("Tab")
        wait_until("Tab to the terminal view", lambda: inspect(machine, "focus")["focus"] == LOG_VIEW)
        display.key("shift+Tab")
        wait_until("Shift+Tab back to Close", lambda: inspect(machine, "focus")["focus"] == CLOSE)
        display.key("Tab", "Tab")
        wait_until("Tab round to Close", lambda: inspect(machine, "focus")["focus"] == CLOSE)

        # The focus rectangle: a dotted frame 4 pixels inside the accent-filled button.
        close = control(window_now(machine), CLOSE)["rect"]
        shot = display.screenshot("close-button-with-focus")
        pixel = screen_pixels(shot, display)
        cx0, cy0, cx1, cy1 = close
        frame = [pixel(x, cy0 + 4) for x in range(cx0 + 8, cx1 - 8)]
        inside = [pixel(x, cy0 + 8) for x in range(cx0 + 8, cx0 + 20)]
        assert frame.count(ACCENT) < len(frame) * 0.8, "no focus rectangle on the Close button"
        assert inside.count(ACCENT) == len(inside), inside
        display.key("Escape")
        res = run.finish(30)
    finally:
        run.kill()
    assert not res.timed_out and res.rc == 0 and "status=0" in res.stdout, res


@pytest.mark.parametrize("key", ["Return", "KP_Enter"])
def test_enter_closes_a_finished_window_with_its_status(key, machine, probe, display):
    run, win = start_probe_window(machine, probe, 1, 50, 0)
    try:
        wait_until("Close enabled", lambda: control(window_now(machine), CLOSE)["enabled"], timeout=30)
        left, top = control(win, LOG_VIEW)["rect"][:2]
        display.click(left + 40, top + 10)
        wait_until("the focus in the terminal view", lambda: inspect(machine, "focus")["focus"] == LOG_VIEW)
        display.key(key)
        res = run.finish(30)
    finally:
        run.kill()
    assert not res.timed_out and res.rc == 0 and "status=0" in res.stdout, res


def test_screen_readers_hear_the_status_changes_and_the_outcome(machine, probe):
    """A WinEvent hook, as a screen reader sets one, sees the status line raise
    EVENT_OBJECT_LIVEREGIONCHANGED for each new status and for the outcome, with the text it then
    shows. (Wine cannot hand an accessible object to another process, nor keep the window's
    dynamic annotations: the names and the polite setting are not seen here.)"""
    hook = machine.spawn(machine.winbed / "winevents.exe", ["60000"])
    try:
        wait_until("the hook in place", lambda: "hooked" in hook.stdout_so_far())
        run, win = start_probe_window(machine, probe, 25, 80, 500)
        try:
            wait_until("the finished status",
                       lambda: control(window_now(machine), STATUS)["text"] == "Installation complete.")
            time.sleep(1)
        finally:
            run.kill()
    finally:
        events = hook.finish(1)
    lines = [json.loads(l) for l in events.stdout.splitlines() if l.startswith("{")]
    live = [e for e in lines if e["event"] == 0x8019 and e["class"].lower() == "static" and e["id"] == STATUS]
    assert [e["text"] for e in live] == ["Step 1", "Step 2", "Installation complete."], events
    assert all(e["object"] == -4 and e["child"] == 0 for e in live), live  # OBJID_CLIENT, CHILDID_SELF


def test_high_contrast_draws_with_the_system_colours_and_follows_the_setting(machine, probe, display):
    """Wine never reports high contrast (SPI_GETHIGHCONTRAST answers off), so the probe takes it as
    on from 4 s after the start; the window learns of it from WM_SETTINGCHANGE, as from Windows,
    and is checked on screenshot pixels against Wine's system colours."""
    r = machine.tool("wininspect", "syscolors")
    assert r.rc == 0, r
    sys_colours = {k: tuple(v) for k, v in json.loads(r.stdout).items()}
    run, win = start_probe_window(machine, probe, 2, 100, 0, 3000)
    shown = time.monotonic()
    try:
        wait_until("Close enabled", lambda: control(window_now(machine), CLOSE)["enabled"], timeout=30)
        win = window_now(machine)
        cl, ct, cr, cb = win["client"]
        close = control(win, CLOSE)["rect"]
        rule = control(win, 1011)["rect"]
        view = control(win, LOG_VIEW)["rect"]
        points = {"corner": (cl + 4, ct + 4), "rule": (rule[0] + 100, rule[1]),
                  "close": (close[0] + 10, (close[1] + close[3]) // 2), "view": (view[2] - 40, view[3] - 30)}
        pixel = screen_pixels(display.screenshot("window-dark-look"), display)
        dark = {k: pixel(*p) for k, p in points.items()}
        assert dark == {"corner": (0x05, 0x07, 0x0D), "rule": ACCENT, "close": ACCENT, "view": (0x05, 0x07, 0x0D)}, dark

        # The window reads the setting only when told it changed: until then it stays dark.
        time.sleep(max(0.0, 4.0 - (time.monotonic() - shown)))
        # WM_SETTINGCHANGE with SPI_SETHIGHCONTRAST, as Windows sends it to every top-level window.
        assert machine.window_action("send", CLS, 0x001A, 0x0043).rc == 0
        time.sleep(1.5)
        pixel = screen_pixels(display.screenshot("window-high-contrast"), display)
        hc = {k: pixel(*p) for k, p in points.items()}
        assert hc == {"corner": sys_colours["window"], "rule": sys_colours["window_text"],
                      "close": sys_colours["button_face"], "view": sys_colours["window"]}, (hc, sys_colours)
    finally:
        run.kill()
