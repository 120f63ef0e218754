"""A private X display (Xvfb) for the Windows windows of the bed, and screenshots of it."""

from __future__ import annotations

import os
import subprocess
import time
from pathlib import Path

ARTIFACTS = Path(__file__).resolve().parent.parent / "artifacts"


class Display:
    def __init__(self, width: int = 1280, height: int = 800):
        read_fd, write_fd = os.pipe()
        # -displayfd lets Xvfb pick a free display number and tell us which.
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", f"{width}x{height}x24", "-nolisten", "tcp"],
            pass_fds=(write_fd,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL, start_new_session=True)
        os.close(write_fd)
        number = b""
        deadline = time.monotonic() + 30
        while not number.endswith(b"\n") and time.monotonic() < deadline:
            chunk = os.read(read_fd, 16)
            if not chunk:
                break
            number += chunk
        os.close(read_fd)
        if not number.strip():
            self.close()
            raise RuntimeError("Xvfb did not report its display number")
        self.name = f":{number.decode().strip()}"
        self.width, self.height = width, height

    def screenshot(self, name: str) -> Path:
        """Saves the whole screen as tests/e2e/artifacts/<name>.png and returns the path."""
        ARTIFACTS.mkdir(parents=True, exist_ok=True)
        path = ARTIFACTS / f"{name}.png"
        # xwd walks every window for its visual: one that closes meanwhile (a menu, a window of a
        # program that is ending) fails the capture with BadWindow or BadDrawable, and the screen
        # is then taken again.
        for attempt in range(3):
            xwd = subprocess.run(["xwd", "-root", "-silent", "-display", self.name], capture_output=True,
                                 timeout=60)
            gone = b"BadWindow" in xwd.stderr or b"BadDrawable" in xwd.stderr
            if xwd.returncode == 0 or not gone or attempt == 2:
                break
        xwd.check_returncode()
        subprocess.run(["convert", "xwd:-", f"png:{path}"], input=xwd.stdout, capture_output=True, timeout=60,
                       check=True)
        return path

    def xdotool(self, *args) -> str:
        """Real X input on this display (pointer and keyboard), as a user gives it."""
        r = subprocess.run(["xdotool", *[str(a) for a in args]], env={**os.environ, "DISPLAY": self.name},
                           capture_output=True, text=True, timeout=60)
        if r.returncode != 0:
            raise RuntimeError(f"xdotool {' '.join(map(str, args))}: {r.returncode} {r.stderr}")
        return r.stdout

    def pointer(self) -> tuple[int, int]:
        fields = dict(f.split(":", 1) for f in self.xdotool("getmouselocation").split())
        return int(fields["x"]), int(fields["y"])

    def move(self, x: int, y: int) -> None:
        """Moves the pointer to (x, y) and returns once it is there. xdotool's --sync waits for a
        motion, and none comes when the pointer is there already (a click at the place of the
        last one): it then gave up only after some 15 s."""
        if self.pointer() != (x, y):
            self.xdotool("mousemove", "--sync", x, y)

    def click(self, x: int, y: int, repeat: int = 1, button: int = 1, delay_ms: int = 80) -> None:
        self.move(x, y)
        self.xdotool("click", "--repeat", repeat, "--delay", delay_ms, button)

    def key(self, *keys: str) -> None:
        self.xdotool("key", "--delay", 100, *keys)

    def close(self) -> None:
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
