#!/usr/bin/env python3
"""Install timeline: the wall time of a console fresh install under Wine, split into its stages
as the progress lines arrive on standard output (each line timed when it is first seen), and the
installer's own time: the total minus the time child processes ran (seen in /proc: sc.exe,
tasklist.exe, taskkill.exe, powershell.exe, the agent's enroll), the time on the network (from
the first request to the portal to the line that ends the download) and the fixed waits the
flow announces (500 ms after kills, the 500 ms polls of the service waits while no child runs).

Usage: VARO_BUILD=$PWD/<build root> python3 bench/install_timeline.py"""

from __future__ import annotations

import os
import sys
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "e2e"))
sys.path.insert(0, str(REPO / "bench"))

import bed  # noqa: E402
from wine_watch import Watch, union_seconds  # noqa: E402

CHILDREN = ["sc.exe", "tasklist.exe", "taskkill.exe", "powershell.exe", "varo-agent.exe"]
# The first line of each stage on the console, in flow order.
STAGES = [
    ("start-up and elevation", ""),
    ("cleanup", "Cleaning up any leftover"),
    ("download and verification", "Downloading varo-agent.exe from"),
    ("service stop", "Downloaded agent to"),
    ("placement", "Moved "),
    ("enrollment", "Enrolling this endpoint..."),
    ("registration and start", "Registered service"),
    ("startup check", "Started service"),
    ("result", "Service 'VaroAgent' is running as PID"),
]


def timed_lines(spawned, path: Path, start: float) -> list[tuple[float, str]]:
    seen: list[tuple[float, str]] = []
    buffer = b""
    with open(path, "rb") as out:
        while True:
            chunk = out.read()
            now = time.monotonic() - start
            if chunk:
                buffer += chunk
                *done, buffer = buffer.split(b"\n")
                seen += [(now, line.decode("utf-8", "replace").rstrip("\r")) for line in done]
            elif spawned.proc.poll() is not None:
                break
            else:
                time.sleep(0.005)
    if buffer:
        seen.append((time.monotonic() - start, buffer.decode("utf-8", "replace")))
    return seen


def main() -> int:
    build_root = Path(os.environ.get("VARO_BUILD", REPO / "build")).resolve()
    wine = bed.Wine(build_root)
    wine.start()
    portal = bed.Portal()
    try:
        wine.reset()
        portal.set_build(bed.agent_build(wine.winbed / "varo-agent.exe", service="run"))
        start = time.monotonic()
        with Watch(CHILDREN + ["varo-installer.exe"]) as watch:
            spawned = wine.spawn(wine.installer, ["--non-interactive", "--server", portal.url, "--code", "KEY-bench"])
            lines = timed_lines(spawned, spawned._path, start)
            r = spawned.finish(timeout=300)
        total = time.monotonic() - start
        if r.rc != 0 or lines[-1][1] != "INSTALL_OK":
            raise SystemExit(f"install failed: {r}")

        marks = []
        for name, prefix in STAGES:
            at = 0.0 if not prefix else next((t for t, text in lines if text.startswith(prefix)), None)
            if at is not None:
                marks.append((name, at))
        marks.append(("end", total))
        print(f"console fresh install under Wine: {total:.2f} s")
        for (name, at), (_, nxt) in zip(marks, marks[1:]):
            print(f"  {name:<28} {nxt - at:6.2f} s  ({(nxt - at) / total:5.1%})")

        child_intervals = [(a - start, b - start) for n in CHILDREN for a, b in watch.lifetimes[n].values()]
        children = union_seconds(child_intervals)
        # The portal stamps requests with the wall clock; the lines are on the monotonic one.
        wall_minus_mono = time.time() - time.monotonic()
        first_request = min(q["time"] for q in portal.requests) - wall_minus_mono - start
        download_end = next(t for t, text in lines if text.startswith("Downloaded agent to"))
        network = max(0.0, download_end - first_request)
        waits = 0.5 * sum(1 for _, text in lines if text.startswith("Force-killed process tree"))
        own = max(0.0, total - children - network - waits)
        print(f"child processes (union of their lifetimes): {children:.2f} s; network: {network:.2f} s; "
              f"fixed waits: {waits:.2f} s")
        print(f"installer's own time: {own:.2f} s = {own / total:.1%} of the total")
        print("lines as they arrived:")
        for t, text in lines:
            print(f"  {t:7.3f} {text}")
    finally:
        portal.close()
        wine.reset()
        wine.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
