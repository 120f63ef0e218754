"""Children never run from where the user can write. Copies of the tools the installer runs are
planted in the folder it is started from (its current directory, as in a Downloads folder) and in
a folder on PATH; a plant writes "<its path>.ran" when anything runs it. Every child starts in
the system directory with NoDefaultCurrentDirectoryInExePath=1, and the Windows tools (those
cmd.exe runs for the diagnostics too) are named by their system paths."""

from __future__ import annotations

import shutil

import pytest

from bed.wine import DLL_OVERRIDES
from test_control import child_stdout

PLANTED = ("findstr", "openfiles", "handle", "sc", "tasklist", "taskkill", "powershell")
KEY = "E2E-key-planted-tools"
AGENT = r"C:\Program Files\Varo\varo-agent.exe"


class Plants:
    def __init__(self, wine, tmp_path):
        tool = wine.winbed / "plantedtool.exe"
        if not tool.exists():
            pytest.skip(f"plantedtool.exe not built: {tool}")
        self.downloads, self.on_path = tmp_path / "Downloads", tmp_path / "bin"
        for folder in (self.downloads, self.on_path):
            folder.mkdir()
            for name in PLANTED:
                shutil.copyfile(tool, folder / f"{name}.exe")
        # Native first for the tools Wine also has built in: a planted PE must run as itself
        # when a search reaches it, as on Windows.
        self.env = {"WINEPATH": wine.windows_path(self.on_path),
                    "WINEDLLOVERRIDES": DLL_OVERRIDES + ";findstr.exe,openfiles.exe,handle.exe=n,b"}

    def runs(self) -> list[str]:
        return [p.read_text() for folder in (self.downloads, self.on_path) for p in sorted(folder.glob("*.ran"))]


@pytest.fixture
def plants(wine, tmp_path):
    return Plants(wine, tmp_path)


def test_a_search_that_reaches_a_plant_runs_it(wine, plants):
    # The bed's own check: Wine's cmd.exe looks in its current directory, then on PATH.
    cmd = r"C:\windows\system32\cmd.exe"
    wine.run(cmd, ["/C", "findstr", "x"], cwd=plants.downloads, env=plants.env, timeout=60)
    assert (plants.downloads / "findstr.exe.ran").exists(), plants.runs()
    wine.run(cmd, ["/C", "openfiles", "/query"], cwd=wine.scratch, env=plants.env, timeout=60)
    assert (plants.on_path / "openfiles.exe.ran").exists(), plants.runs()


def test_children_start_in_the_system_directory_with_the_search_switch(wine, probe, plants):
    r = wine.run(probe, ["run", "cmd.exe", "/C", "cd & set NoDefaultCurrentDirectoryInExePath"],
                 cwd=plants.downloads, env=plants.env)
    assert r.rc == 0, r
    out = child_stdout(r).decode().replace("\r\n", "\n").splitlines()
    assert out == ["C:\\windows\\system32", "NoDefaultCurrentDirectoryInExePath=1"], out


def test_the_diagnostics_never_run_a_plant(machine, probe, plants):
    error = "The process cannot access the file because it is being used by another process. (os error 32)"
    r = machine.run(probe, ["diagnostics", AGENT, error], cwd=plants.downloads, env=plants.env, timeout=120)
    assert r.rc == 0, r
    assert plants.runs() == []
    log = machine.installer_log()
    assert "=== openfiles /query (filtered for varo-agent.exe) ===" in log and "=== sc.exe queryex VaroAgent ===" in log


def test_an_install_started_among_plants_runs_none_and_succeeds(machine, stamp, portal, agent_build, plants):
    portal.set_build(agent_build(version="2"))
    exe = stamp(plants.downloads, portal.url, KEY, site="site-e2e")
    r = machine.run(exe, ["--non-interactive"], cwd=plants.downloads, env=plants.env, timeout=300)
    assert plants.runs() == []
    out = r.stdout.replace("\r\n", "\n").splitlines()
    assert (r.rc, out[-1] if out else "") == (0, "INSTALL_OK"), r
