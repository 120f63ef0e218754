"""Self-tests of the window inspector on a small test window, under the session's Xvfb."""

import time

import pytest

CLS = "VaroBedTestWindow"
WM_COMMAND = 0x111


@pytest.fixture
def test_window(machine, display):
    w = machine.spawn(machine.winbed / "testwindow.exe")
    wins = machine.windows(CLS, wait=30, visible=True)
    if not wins:
        w.kill()
        pytest.fail(f"test window did not appear: {w.finish(5)}")
    yield w, wins[0]
    w.kill()


def by_text(window, text):
    return next(c for c in window["children"] if c["text"] == text)


def test_reads_controls_of_a_window(test_window, display):
    _, win = test_window
    assert win["text"] == "Bed test window" and win["visible"] and win["enabled"] and not win["topmost"]
    left, top, right, bottom = win["rect"]
    assert (right - left, bottom - top) == (360, 200)
    hello, secret = by_text(win, "Hello from the bed"), by_text(win, "secret")
    assert (hello["class"].lower(), hello["id"], hello["visible"]) == ("static", 100, True)
    assert (secret["id"], secret["visible"]) == (101, False)
    close, retry = by_text(win, "&Close"), by_text(win, "Retry")
    assert (close["class"].lower(), close["enabled"], retry["enabled"]) == ("button", True, False)
    assert left <= close["rect"][0] and close["rect"][2] <= right
    shot = display.screenshot("bed-test-window")
    assert shot.exists() and shot.stat().st_size > 1000


def test_click_on_a_disabled_control_is_refused_and_close_is_clicked(test_window, machine):
    w, _ = test_window
    r = machine.window_action("click", CLS, "Retry")
    assert r.rc == 3 and "disabled" in r.stderr, r
    assert machine.window_action("click", CLS, "Close").rc == 0
    res = w.finish(30)
    assert (res.rc, res.stdout.split()) == (0, ["ready", "clicked", "Close"]), res
    assert machine.window_action("gone", CLS, 5000).rc == 0


@pytest.mark.parametrize("verb,args,rc,said", [
    ("command", (1007,), 1007 % 256, "command 1007"),
    ("close", (), 3, "close requested"),
])
def test_menu_command_and_close_request_reach_the_window(test_window, machine, verb, args, rc, said):
    w, _ = test_window
    assert machine.window_action(verb, CLS, *args).rc == 0
    res = w.finish(30)
    assert (res.rc, res.stdout.splitlines()[-1]) == (rc, said), res


def test_a_held_window_handles_nothing_until_it_is_thawed(test_window, machine):
    w, _ = test_window
    # Command 2 is one the window ignores: the window is there already and is held at once.
    held = machine.post_and_hold(CLS, WM_COMMAND, 2, 0, CLS, wait=10)
    assert held and held[0]["text"] == "Bed test window", held
    assert machine.window_action("close", CLS).rc == 0
    time.sleep(3)
    assert w.proc.poll() is None, "the held window handled the close request"
    machine.thaw(CLS)
    res = w.finish(30)
    assert (res.rc, res.stdout.splitlines()[-1]) == (3, "close requested"), res


def test_every_top_level_window_is_listed_with_the_star(test_window, machine):
    assert CLS in {w["class"] for w in machine.windows("*")}


def test_missing_window(machine):
    assert machine.windows("NoSuchClassAnywhere") == []
    assert machine.window_action("close", "NoSuchClassAnywhere").rc == 1


def test_popup_menu_item_is_chosen_with_keys(test_window, machine):
    w, _ = test_window
    WM_CONTEXTMENU, WM_KEYDOWN, VK_DOWN, VK_RETURN = 0x007B, 0x0100, 0x28, 0x0D
    assert machine.window_action("post", CLS, WM_CONTEXTMENU, 0, 0).rc == 0
    menus = machine.windows("#32768", wait=10, visible=True)
    assert any(m["visible"] for m in menus), "popup menu did not open"
    for key in (VK_DOWN, VK_RETURN):
        assert machine.window_action("post", "#32768", WM_KEYDOWN, key, 0).rc == 0
    res = w.finish(30)
    assert res.stdout.splitlines()[-2:] == ["menu closed", "command 1007"] and res.rc == 1007 % 256, res


def test_mouse_click_and_hover_reach_the_button_itself(test_window, machine):
    w, _ = test_window
    assert machine.window_action("prop", CLS, "Close", "BedHover").rc == 3
    assert machine.window_action("hover", CLS, "Close").rc == 0
    for _ in range(20):  # the posted move is handled asynchronously
        r = machine.window_action("prop", CLS, "Close", "BedHover")
        if r.rc == 0:
            break
        time.sleep(0.2)
    assert (r.rc, r.stdout) == (0, "1\n"), r
    assert machine.window_action("click", CLS, "Retry", "--mouse").rc == 3
    assert machine.window_action("click", CLS, "Close", "--mouse").rc == 0
    res = w.finish(30)
    assert (res.rc, res.stdout.splitlines()[-1]) == (0, "clicked Close"), res
