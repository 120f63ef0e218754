#!/usr/bin/env python3
"""Download benchmark: a build of SIZE MiB (512 by default) from the test portal over loopback.

- time: the installer's download-verify-stage (varo-probe.exe `download`, the installer's own
  download stage on the Win32 layer, under Wine) against a bare WinHTTP receive of the same
  bytes under the same Wine (varo-probe.exe `receive`: the same client, the body counted and
  dropped), on the same portal in the same run. Target: ratio <= 1.5. For scale, also against
  `curl -o file` plus `sha256sum file` natively.
- memory: the peak resident set (VmHWM from /proc) of the Wine process, for the large build and
  for a 4 KiB one. Target: <= 32 MiB whatever the size.

Usage: VARO_BUILD=$PWD/<build root> python3 bench/download_bench.py [SIZE_MIB]"""

from __future__ import annotations

import hashlib
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "e2e"))
sys.path.insert(0, str(REPO / "bench"))

import bed  # noqa: E402
from bed import BUILD_PATH, VERSION_PATH  # noqa: E402
from wine_watch import Watch  # noqa: E402

PROBE = "varo-probe.exe"


def build_of(size: int) -> bytes:
    # Distinct blocks, so that nothing along the way can shortcut repeated content.
    block = os.urandom(1 << 20)
    out = bytearray()
    for i in range((size + len(block) - 1) // len(block)):
        out += i.to_bytes(8, "little") + block[8:]
    return bytes(out[:size])


def installer_download(wine, portal) -> tuple[float, float, int, str]:
    """(seconds from the first request to the end, whole run incl. Wine start, peak KiB, staged sha)."""
    portal.requests.clear()
    with Watch([PROBE]) as watch:
        r = wine.run(wine.winbed / PROBE, ["download", portal.url], timeout=600)
        ended = time.time()
    if r.rc != 0:
        raise SystemExit(f"download failed: {r}")
    staged, sha = r.stdout.strip().splitlines()[-1].removeprefix("STAGED ").rsplit(" ", 1)
    wine.unix_path(staged).unlink()
    first = min(q["time"] for q in portal.requests)
    return ended - first, r.elapsed, watch.peak_kib.get(PROBE, 0), sha


def bare_receive(wine, portal) -> float:
    """Seconds from the first request to the end of a GET that only counts the body."""
    portal.requests.clear()
    r = wine.run(wine.winbed / PROBE, ["receive", portal.url + BUILD_PATH], timeout=600)
    ended = time.time()
    if r.rc != 0:
        raise SystemExit(f"receive failed: {r}")
    first = min(q["time"] for q in portal.requests)
    return ended - first


def native_download(portal, scratch: Path) -> tuple[float, str]:
    target = scratch / "build.exe"
    start = time.monotonic()
    subprocess.run(["curl", "-sS", "-o", str(target), portal.url + VERSION_PATH], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["curl", "-sS", "-o", str(target), portal.url + BUILD_PATH], check=True)
    sha = subprocess.run(["sha256sum", str(target)], check=True, capture_output=True, text=True).stdout.split()[0]
    elapsed = time.monotonic() - start
    target.unlink()
    return elapsed, sha


def main() -> int:
    size_mib = int(sys.argv[1]) if len(sys.argv) > 1 else 512
    build_root = Path(os.environ.get("VARO_BUILD", REPO / "build")).resolve()
    wine = bed.Wine(build_root)
    wine.start()
    portal = bed.Portal()
    try:
        if not (wine.winbed / PROBE).exists():
            raise SystemExit(f"{PROBE} not built in {wine.winbed}")
        small = build_of(4096)
        portal.set_build(small)
        _, _, small_peak, _ = installer_download(wine, portal)

        data = build_of(size_mib << 20)
        expected = portal.set_build(data)
        with tempfile.TemporaryDirectory() as scratch:
            native_s, native_sha = native_download(portal, Path(scratch))
        inst_s, inst_run_s, peak, sha = installer_download(wine, portal)
        bare_s = bare_receive(wine, portal)
        assert sha == expected == native_sha, (sha, expected, native_sha)

        print(f"build: {size_mib} MiB over loopback from the test portal (sha256 {expected[:16]}...)")
        print(f"native curl -o + sha256sum: {native_s:.2f} s")
        print(f"installer download-verify-stage under Wine: {inst_s:.2f} s "
              f"(whole run with Wine's start: {inst_run_s:.2f} s)")
        print(f"bare WinHTTP receive under Wine: {bare_s:.2f} s")
        print(f"time ratio installer/bare receive: {inst_s / bare_s:.2f} (target <= 1.5)")
        print(f"time ratio installer/native: {inst_s / native_s:.2f}")
        print(f"peak working set: {peak / 1024:.1f} MiB for {size_mib} MiB, {small_peak / 1024:.1f} MiB for 4 KiB "
              f"(target <= 32 MiB; growth {(peak - small_peak) / 1024:.1f} MiB)")
    finally:
        portal.close()
        wine.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
