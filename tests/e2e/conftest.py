"""Fixtures of the end-to-end tests under Wine (run from the repository root:
VARO_BUILD=<abs build root> /usr/bin/python3 -m pytest tests/e2e).

- wine (session): the prefix <build>/e2e-prefix with the stand-ins installed, one Wine server
  and one Xvfb display for the session; .run(), .sc(), .service_state(), .unix_path() ...
  In a parallel run (pytest-xdist, -n N --dist loadfile) each worker is such a machine of its
  own, with the prefix <build>/e2e-prefix-<worker id>, and takes whole modules.
- machine: `wine` after resetting the machine to "agent never installed".
- portal: a fresh test portal on 127.0.0.1; portal_factory(cert=..., key=...) for HTTPS.
- agent_build(**script) -> bytes of the test agent with its behaviour script.
- stamp(tmp_path, server, code, site='', mode='persistent', key=PORTAL_KEY) -> stamped
  installer, its settings signed with the test portal key the test build carries (key=None:
  unsigned; also importable as `from bed import stamped`).
- display: the session's X display (.name, .screenshot(name)).
- installer: path of varo-installer.exe, skipping the test when it is not built.
- probe: path of varo-probe.exe, skipping the test when it is not built.
"""

from __future__ import annotations

import atexit
import functools
import os
import signal
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))

import bed  # noqa: E402

REPO = Path(__file__).resolve().parents[2]

# A terminated test run still stops its Wine server and Xvfb (atexit runs on SystemExit only).
signal.signal(signal.SIGTERM, lambda *_: sys.exit(128 + signal.SIGTERM))


def _build_root() -> Path:
    return Path(os.environ.get("VARO_BUILD", REPO / "build")).resolve()


@pytest.fixture(scope="session")
def _session_display():
    d = bed.Display()
    atexit.register(d.close)
    yield d
    d.close()


@pytest.fixture(scope="session")
def wine(_session_display):
    w = bed.Wine(_build_root(), display=_session_display.name, template=bed.template_prefix(_build_root()))
    try:
        w.check_built()
    except bed.BedNotReady as e:
        pytest.skip(str(e))
    # A session that ends abnormally must not leave a persistent Wine server behind.
    atexit.register(w.stop)
    w.start()
    yield w
    try:
        # An auto-start service left behind would be started again with the next Wine server.
        w.reset()
    finally:
        w.stop()


@pytest.fixture
def machine(wine):
    wine.reset()
    return wine


@pytest.fixture
def display(wine, _session_display):
    return _session_display


@pytest.fixture
def portal_factory():
    made = []

    def make(**kwargs):
        p = bed.Portal(**kwargs)
        made.append(p)
        return p

    yield make
    for p in made:
        p.close()


@pytest.fixture
def portal(portal_factory):
    return portal_factory()


@pytest.fixture
def agent_build(wine):
    return functools.partial(bed.agent_build, wine.winbed / "varo-agent.exe")


@pytest.fixture
def stamp(wine):
    return functools.partial(bed.stamped, installer=wine.installer, stamp_tool=wine.stamp_tool)


@pytest.fixture
def probe(wine):
    """Path of varo-probe.exe (drives single layers of the Win32 build); skips when not built."""
    path = wine.winbed / "varo-probe.exe"
    if not path.exists():
        pytest.skip(f"varo-probe not built: {path}")
    return path


@pytest.fixture
def installer(wine):
    if not wine.installer.exists():
        pytest.skip(f"installer not built: {wine.installer}")
    return wine.installer
