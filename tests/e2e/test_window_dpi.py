"""The installer window, the support banner and the toast at 96, 144 and 192 DPI under Wine.

The screen DPI of a prefix is its LogPixels value, read only when its Wine server starts, so these
tests use a prefix of their own for each DPI (the session's stays at 96), made with that value,
on a display large enough for the window at 200 %. The programs declare per-monitor DPI
awareness, so Wine hands them the DPI (GetDpiForWindow) without scaling them: every length must
come from the window itself. Screenshots of each DPI are kept in tests/e2e/artifacts."""

from __future__ import annotations

import json
import os
import time
from pathlib import Path

import pytest

import bed
from test_window_install import screen_pixels

REPO = Path(__file__).resolve().parents[2]
CLS, BANNER, TOAST = "VaroInstallerWindow", "VaroBannerWindow", "VaroToastWindow"
LOG_VIEW, STATUS, CLOSE, RULE = 1001, 1002, 1003, 1011
WM_COMMAND = 0x111
BACKGROUND, ACCENT = (0x05, 0x07, 0x0D), (0x2D, 0xE2, 0xFF)
BIG, SMALL = (2400, 1400), (1280, 720)


def scale(value: int, dpi: int) -> int:
    """As MulDiv(value, dpi, 96): rounded half away from zero."""
    p = value * dpi
    return (p + 48) // 96 if p >= 0 else -((-p + 48) // 96)


class DpiBed:
    def __init__(self, build: Path):
        self.build = build
        self.displays: dict[tuple[int, int], bed.Display] = {}
        self.machines: dict[int, bed.Wine] = {}
        self.wine = None  # the machine of the DPI of the moment
        self.dpi = None
        self.size = BIG
        self.client_at_96 = None  # the client area's size at 96 DPI, measured
        self.ink_at_96 = {}  # heights of text at 96 DPI, measured on screenshots

    @property
    def display(self) -> bed.Display:
        return self.displays[self.size]

    def at(self, dpi: int, size=BIG) -> None:
        """The machine of `dpi` on a display of `size`: a prefix of its own, made with that
        LogPixels, whose server keeps running once started (for the tests that come back to it)."""
        if (dpi, size) == (self.dpi, self.size):
            return
        if size not in self.displays:
            self.displays[size] = bed.Display(*size)
        name = self.displays[size].name
        w = self.machines.get(dpi)
        if w is None:
            w = bed.Wine(self.build, prefix=bed.own_prefix(self.build, f"dpi-{dpi}"), display=name, dpi=dpi,
                         template=bed.template_prefix(self.build))
            self.machines[dpi] = w
            w.start()
        w.reset()
        if w.display != name:
            # The Wine desktop takes its size from the display of the server session's first
            # program: another screen is another server session.
            w.display = name
            w.boot()
        self.wine, self.dpi, self.size = w, dpi, size

    def close(self) -> None:
        try:
            for w in self.machines.values():
                w.stop()
        finally:
            for d in self.displays.values():
                d.close()

    # ---- through wininspect in this prefix ----

    def windows(self, cls, wait=None, visible=False):
        return self.wine.windows(cls, wait=wait, visible=visible)

    def settled(self, cls, wait=60) -> list[dict]:
        """The visible windows of `cls` once they hold still: the banner sizes and centres itself
        again when its text changes, and a snapshot taken meanwhile mixes the window's old place
        with its children's new one. Two reads a banner tick apart must agree."""
        def places(wins):
            return [(w["rect"], w["client"], [c["rect"] for c in w["children"]]) for w in wins]

        last = self.windows(cls, wait=wait, visible=True)
        deadline = time.monotonic() + 20
        while last and time.monotonic() < deadline:
            time.sleep(1.2)
            now = self.windows(cls, visible=True)
            if places(now) == places(last):
                return now
            last = now
        return last

    def inspect(self, verb, cls, *args):
        r = self.wine.window_action(verb, cls, *args)
        assert r.rc == 0, r
        return json.loads(r.stdout)

    def window_dpi(self, cls) -> int:
        r = self.wine.window_action("dpi", cls)
        assert r.rc == 0, r
        return int(r.stdout.strip())


@pytest.fixture(scope="module")
def dpi_bed(wine):
    # `wine` has checked that the bed is built (or skipped).
    b = DpiBed(wine.build)
    yield b
    b.close()


def control(window: dict, cid: int) -> dict:
    return next(c for c in window["children"] if c["id"] == cid)


def in_client(window: dict, cid: int) -> tuple[int, int, int, int]:
    """x, y, width, height of a control in its window's client area."""
    cl, ct = window["client"][:2]
    l, t, r, b = control(window, cid)["rect"]
    return l - cl, t - ct, r - l, b - t


def size_of(rect) -> tuple[int, int]:
    return rect[2] - rect[0], rect[3] - rect[1]


def finished_window(b: DpiBed, stamp, tmp_path, portal):
    """A real window run that fails its download at once and waits for the user."""
    portal.fault("/varo-agent.exe", status=404)
    exe = stamp(tmp_path, portal.url, "E2E-dpi-key", site="site-dpi")
    run = b.wine.spawn(exe)
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        wins = [w for w in b.windows(CLS) if w["visible"]]
        if wins and control(wins[0], CLOSE)["enabled"]:
            return run, wins[0]
        time.sleep(0.5)
    run.kill()
    pytest.fail(f"the window never finished: {run.finish(5)}")


def ink_height(pixel, rect, colour) -> int:
    """Rows of `rect` (screen left, top, right, bottom) that hold a pixel near `colour`: the height
    of the text drawn there in that colour."""
    l, t, r, b = rect
    near = lambda p: sum(abs(a - c) for a, c in zip(p, colour)) < 90
    rows = [y for y in range(t, b) if any(near(pixel(x, y)) for x in range(l, r))]
    return rows[-1] - rows[0] + 1 if rows else 0


def check_fonts(b: DpiBed, key: str, height: int, dpi: int):
    """Text drawn for `dpi` is as high as at 96 DPI times dpi/96 (the fonts are not readable from
    another process under Wine, so their text is measured on the screenshot)."""
    assert height > 0, key
    if dpi == 96:
        b.ink_at_96[key] = height
    elif key in b.ink_at_96:
        want = b.ink_at_96[key] * dpi / 96
        assert abs(height - want) <= 2 + want * 0.08, (key, height, want)


def check_installer_layout(b: DpiBed, win: dict, dpi: int):
    assert in_client(win, CLOSE) == (scale(560, dpi), scale(466, dpi), scale(120, dpi), scale(34, dpi)), win
    assert in_client(win, LOG_VIEW) == (scale(20, dpi), scale(108, dpi), scale(660, dpi), scale(352, dpi)), win
    assert in_client(win, STATUS) == (scale(38, dpi), scale(472, dpi), scale(512, dpi), scale(20, dpi)), win
    assert in_client(win, RULE) == (scale(20, dpi), scale(54, dpi), scale(660, dpi), scale(2, dpi)), win
    # The terminal view's lines grow with its font.
    view = b.inspect("edit", CLS, LOG_VIEW)
    assert view["line_height"] >= scale(12, dpi), view


def check_installer_text(b: DpiBed, win: dict, dpi: int, shot) -> None:
    pixel = screen_pixels(shot, b.display)
    check_fonts(b, "wordmark", ink_height(pixel, control(win, 1004)["rect"], ACCENT), dpi)
    check_fonts(b, "close", ink_height(pixel, control(win, CLOSE)["rect"], BACKGROUND), dpi)
    check_fonts(b, "status", ink_height(pixel, control(win, STATUS)["rect"], ACCENT), dpi)


@pytest.mark.parametrize("dpi", [96, 144, 192])
def test_installer_window_banner_and_toast_scale_with_the_dpi(dpi, dpi_bed, stamp, tmp_path, portal, installer):
    b = dpi_bed
    b.at(dpi)
    run, win = finished_window(b, stamp, tmp_path, portal)
    try:
        assert b.window_dpi(CLS) == dpi
        client = size_of(win["client"])
        if dpi == 96:
            assert size_of(win["rect"]) == (700, 540), win
            b.client_at_96 = client
        elif b.client_at_96:
            assert client == (scale(b.client_at_96[0], dpi), scale(b.client_at_96[1], dpi)), win
        # Centred on the screen (no taskbar under Xvfb).
        left, top, right, bottom = win["rect"]
        assert (left, top) == ((BIG[0] - (right - left)) // 2, (BIG[1] - (bottom - top)) // 2), win
        check_installer_layout(b, win, dpi)
        shot = b.display.screenshot(f"window-dpi-{dpi}")
        check_installer_text(b, win, dpi, shot)
        pixel = screen_pixels(shot, b.display)
        cl, ct, cr, cb = win["client"]
        assert pixel(cl + 3, ct + 3) == BACKGROUND
        # The accent rule is as thick as the DPI makes it.
        x = cl + scale(300, dpi)
        rule = [pixel(x, y) for y in range(ct + scale(50, dpi), ct + scale(60, dpi))]
        assert rule.count(ACCENT) == scale(2, dpi), rule
        assert machine_close(b, run) == 0
    finally:
        run.kill()

    # The banner: its width rule and its height scaled, its children placed for the DPI.
    session = b.wine.spawn(installer, ["--banner-only"])
    try:
        banners = b.settled(BANNER)
        assert banners, session.finish(5)
        banner = banners[0]
        assert b.window_dpi(BANNER) == dpi
        width, height = size_of(banner["client"])
        assert height == scale(32, dpi), banner
        assert scale(220, dpi) <= width <= scale(560, dpi), banner
        text = in_client(banner, 1010)
        assert (text[0], text[3]) == (scale(36, dpi), scale(16, dpi)), banner
        assert text[2] == width - scale(132, dpi), banner
        assert in_client(banner, 1011)[2:] == (scale(16, dpi), scale(16, dpi)), banner
        # Centred at the top.
        l, t, r, _ = banner["rect"]
        assert t == 0 and l == (BIG[0] - (r - l)) // 2, banner
        pixel = screen_pixels(b.display.screenshot(f"banner-dpi-{dpi}"), b.display)
        check_fonts(b, "banner", ink_height(pixel, control(banner, 1010)["rect"], ACCENT), dpi)

        # The toast, when the user ends the session. It lives 4.5 s: it is held still from the
        # moment it shows until it has been measured and photographed.
        toasts = b.wine.post_and_hold(CLS, WM_COMMAND, 1007, 0, TOAST, wait=20)
        assert toasts, "no toast"
        try:
            toast = toasts[0]
            tw, th = size_of(toast["client"])
            assert th == scale(32, dpi), toast
            label = in_client(toast, 1016)
            assert label[:2] == (scale(16, dpi), scale(8, dpi)) and label[3] == scale(16, dpi), toast
            assert tw == label[2] - scale(4, dpi) + scale(36, dpi), toast
            l, t, r, _ = toast["rect"]
            assert t == 0 and l == (BIG[0] - (r - l)) // 2, toast
            pixel = screen_pixels(b.display.screenshot(f"toast-dpi-{dpi}"), b.display)
            check_fonts(b, "toast", ink_height(pixel, control(toast, 1016)["rect"], ACCENT), dpi)
        finally:
            if toasts:
                b.wine.thaw(TOAST)
        res = session.finish(30)
        assert res.rc == 0 and not res.timed_out, res
    finally:
        session.kill()


def machine_close(b: DpiBed, run) -> int:
    assert b.wine.window_action("click", CLS, "Close").rc == 0
    res = run.finish(60)
    assert not res.timed_out, res
    return res.rc


def test_dpi_change_lays_the_window_out_again(dpi_bed, stamp, tmp_path, portal):
    """WM_DPICHANGED, as Windows sends it when the window is dragged to a monitor of 150 %: the
    suggested rectangle is taken, fonts are made for 144 DPI and every control is placed again."""
    b = dpi_bed
    b.at(96)
    run, win = finished_window(b, stamp, tmp_path, portal)
    try:
        client96 = size_of(win["client"])
        sent = b.inspect("dpichange", CLS, 144)
        win = b.windows(CLS)[0]
        assert win["rect"] == sent["suggested"], (win, sent)
        check_installer_layout(b, win, 144)
        # The client area follows the rectangle: the frame is the 96-DPI one under Wine.
        assert size_of(win["client"])[0] >= scale(client96[0], 144) - 2
        shot = b.display.screenshot("window-dpi-changed-to-144")
        check_installer_text(b, win, 144, shot)
        assert machine_close(b, run) == 0
    finally:
        run.kill()


def test_a_small_screen_clamps_the_window_and_shortens_the_terminal_view(dpi_bed, stamp, tmp_path, portal):
    """At 150 % the window would be about 810 pixels high: on a screen 720 pixels high it is cut to
    the screen, and Close stays on it."""
    b = dpi_bed
    b.at(144, SMALL)
    run, win = finished_window(b, stamp, tmp_path, portal)
    try:
        left, top, right, bottom = win["rect"]
        assert bottom - top == SMALL[1] and top == 0, win
        assert right - left < SMALL[0] and left == (SMALL[0] - (right - left)) // 2, win
        cl, ct, cr, cb = win["client"]
        x, y, w, h = in_client(win, CLOSE)
        assert (w, h) == (scale(120, 144), scale(34, 144)), win
        assert ct + y + h <= cb <= SMALL[1], win
        view = in_client(win, LOG_VIEW)
        assert view[3] < scale(352, 144), win
        if b.client_at_96:
            # Close keeps the design's distance from the bottom edge; the terminal view gave up
            # exactly what the client area lacks.
            design_height = scale(b.client_at_96[1], 144)
            assert (cb - ct) - (y + h) == design_height - scale(500, 144), win
            assert view[3] == scale(352, 144) - (design_height - (cb - ct)), win
        shot = b.display.screenshot("window-dpi-144-small-screen")
        pixel = screen_pixels(shot, b.display)
        assert pixel(cl + x + 10, ct + y + h // 2) == ACCENT, "Close is not drawn on the screen"
        assert machine_close(b, run) == 0
    finally:
        run.kill()
