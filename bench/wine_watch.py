"""Watching Windows programs under Wine from the Linux side: each Windows process is a Linux
process whose command line names its exe, so /proc gives its resident memory and lifetime."""

from __future__ import annotations

import os
import threading
import time
from pathlib import Path


def _processes():
    for entry in os.scandir("/proc"):
        if entry.name.isdigit():
            try:
                cmdline = Path(entry.path, "cmdline").read_bytes().replace(b"\0", b" ").decode("utf-8", "replace")
            except OSError:
                continue
            yield int(entry.name), cmdline


def _peak_kib(pid: int) -> int | None:
    try:
        for line in Path(f"/proc/{pid}/status").read_text().splitlines():
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    except OSError:
        return None
    return None


class Watch:
    """Polls /proc every `interval` s while running. `peak_kib[name]` is the largest VmHWM (the
    kernel's own peak of the resident set) seen for a process whose command line holds `name`;
    `lifetimes[name]` the (first seen, last seen) monotonic times of each such process."""

    def __init__(self, names: list[str], interval: float = 0.02):
        self.names, self.interval = names, interval
        self.peak_kib: dict[str, int] = {}
        self.lifetimes: dict[str, dict[int, list[float]]] = {n: {} for n in names}
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()

    def _run(self):
        me = os.getpid()
        while not self._stop.is_set():
            now = time.monotonic()
            for pid, cmdline in _processes():
                if pid == me:
                    continue
                for name in self.names:
                    if name.lower() in cmdline.lower():
                        seen = self.lifetimes[name].setdefault(pid, [now, now])
                        seen[1] = now
                        kib = _peak_kib(pid)
                        if kib:
                            self.peak_kib[name] = max(self.peak_kib.get(name, 0), kib)
            time.sleep(self.interval)


def union_seconds(intervals) -> float:
    """Total time covered by (start, end) intervals."""
    total, end = 0.0, None
    for a, b in sorted(intervals):
        if end is None or a > end:
            total += b - a
            end = b
        elif b > end:
            total += b - end
            end = b
    return total
