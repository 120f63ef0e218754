"""A winhttp.dll left beside the installer (in a Downloads folder, say) never runs inside it: the
installer imports only KnownDLLs at load time, and loads winhttp, bcrypt and crypt32 from System32
once wmain has limited the DLL search. The planted DLL is loaded as native (as Windows treats any
DLL that is not a KnownDLL) and writes `winhttp.dll.loaded` beside itself when it is loaded."""

from __future__ import annotations

import shutil

import pytest

from bed.wine import DLL_OVERRIDES

KEY = "E2E-key-planted-dll"
# Native first for winhttp: a copy in the exe's folder wins over Wine's own, as on Windows.
PLANTED_OVERRIDES = {"WINEDLLOVERRIDES": DLL_OVERRIDES + ";winhttp=n,b"}


def marker(folder):
    """What the planted DLL wrote, or None. The loader names the DLL as the importer spelled it
    (WINHTTP.dll), and the folder lives on a case-sensitive file system."""
    found = [p for p in folder.iterdir() if p.name.lower() == "winhttp.dll.loaded"]
    return found[0].read_text() if found else None


@pytest.fixture
def downloads(wine, tmp_path):
    """A folder holding the planted winhttp.dll."""
    planted = wine.winbed / "planted"
    if not (planted / "winhttp.dll").exists():
        pytest.skip(f"planted DLL not built: {planted}")
    folder = tmp_path / "Downloads"
    folder.mkdir()
    shutil.copyfile(planted / "winhttp.dll", folder / "winhttp.dll")
    return folder


def test_the_plant_is_loaded_by_a_load_time_import(wine, downloads):
    # The bed's own check: a program importing winhttp at load time takes the copy beside it.
    host = downloads / "planted-host.exe"
    shutil.copyfile(wine.winbed / "planted" / "planted-host.exe", host)
    r = wine.run(host, [], timeout=60, env=PLANTED_OVERRIDES)
    assert r.rc == 0, r
    assert "planted-host.exe" in (marker(downloads) or ""), r


def test_winhttp_beside_the_installer_is_never_loaded(machine, stamp, downloads, portal, agent_build):
    build = agent_build(version="2")
    portal.set_build(build)
    exe = stamp(downloads, portal.url, KEY, site="site-e2e")
    r = machine.run(exe, ["--non-interactive"], timeout=300, env=PLANTED_OVERRIDES)
    assert marker(downloads) is None, f"the planted winhttp.dll was loaded by: {marker(downloads)}"
    out = r.stdout.replace("\r\n", "\n").splitlines()
    # The download went through WinHTTP all the same: Wine's own, from System32.
    assert (r.rc, out[-1] if out else "") == (0, "INSTALL_OK"), r
    assert machine.unix_path(r"C:\Program Files\Varo\varo-agent.exe").read_bytes() == build
