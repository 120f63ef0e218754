"""Stamped copies of the installer, made with varo-stamp as the portal would make them."""

from __future__ import annotations

import os
import subprocess
from pathlib import Path

import pytest


def _build_root() -> Path:
    repo = Path(__file__).resolve().parents[3]
    return Path(os.environ.get("VARO_BUILD", repo / "build")).resolve()


def stamped(tmp_path, server: str, code: str, site: str = "", mode: str = "persistent",
            installer: Path | None = None, stamp_tool: Path | None = None,
            name: str = "varo-installer.exe") -> Path:
    """A stamped copy of the installer in tmp_path. Skips the calling test when the installer or
    varo-stamp is not built."""
    build = _build_root()
    installer = Path(installer or build / "win" / "varo-installer.exe")
    tool = Path(stamp_tool or build / "native" / "varo-stamp")
    if not installer.exists():
        pytest.skip(f"installer not built: {installer}")
    if not tool.exists():
        pytest.skip(f"varo-stamp not built: {tool}")
    out = Path(tmp_path) / name
    argv = [str(tool), "stamp", "--input", str(installer), "--output", str(out), "--server", server,
            "--code", code, "--support-mode", mode]
    if site:
        argv += ["--site", site]
    r = subprocess.run(argv, capture_output=True, text=True, timeout=60)
    if r.returncode != 0:
        raise RuntimeError(f"varo-stamp failed ({r.returncode}): {r.stderr.strip()}")
    return out
