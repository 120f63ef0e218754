"""The install and data folders belong to administrators. A folder that a standard user turned
into a link is refused before the run changes anything through it; otherwise both folders get an
owner of Administrators and a protected DACL.

What Wine shows: it cannot create junctions (FSCTL_SET_REPARSE_POINT fails with
ERROR_NOT_SUPPORTED) but reports a Unix symlink to a folder with FILE_ATTRIBUTE_REPARSE_POINT, so a
symlinked folder stands in for a junction; it keeps no owner and no ACEs, and maps a DACL to the
Unix mode bits (Users are not Everyone, so the bits for others go). The owner, the ACEs and the
refusal of a reparse point on the folder's own handle are tested against the fake Windows."""

from __future__ import annotations

import stat

import pytest

from test_install import KEY, install, last_line

FOLDERS = {"data": r"C:\ProgramData\Varo", "install": r"C:\Program Files\Varo"}


@pytest.mark.parametrize("which", sorted(FOLDERS))
def test_a_folder_that_is_a_link_is_refused_before_any_change(machine, stamp, tmp_path, portal, agent_build,
                                                              which):
    portal.set_build(agent_build(version="2"))
    folder = machine.unix_path(FOLDERS[which])
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    # What a standard user points the folder at: files the elevated run would delete or write.
    victim = elsewhere / "agent.toml"
    victim.write_text('support_mode = "persistent"\n')
    folder.parent.mkdir(parents=True, exist_ok=True)
    folder.symlink_to(elsewhere, target_is_directory=True)
    mode = stat.S_IMODE(elsewhere.stat().st_mode)
    try:
        r = install(machine, stamp, tmp_path, portal)
        assert r.rc == 1, r
        # The data folder is settled at start-up, before the lock: an administrator must act.
        remedy = (f"An administrator must remove {FOLDERS[which]} before the Varo installer can run."
                  if which == "data" else "Remove it and run the installer again.")
        assert last_line(r) == (f"INSTALL_FAILED:{FOLDERS[which]} is a junction or a symbolic link, which could "
                                f"redirect the installer's changes elsewhere; refusing to use it. {remedy}"), r
        assert victim.read_text() == 'support_mode = "persistent"\n'
        assert not (elsewhere / "varo-agent.exe").exists()
        assert machine.service_state()[0] is None
        # No security was set through the link either.
        assert stat.S_IMODE(elsewhere.stat().st_mode) == mode
    finally:
        folder.unlink()


def moved_aside(machine):
    return sorted(p for p in machine.data_dir.parent.iterdir() if p.name.startswith("Varo.moved-"))


def test_a_data_folder_others_control_is_moved_aside_and_made_afresh(machine, stamp, tmp_path, portal, agent_build):
    """Wine turns the mode bits for others into an Everyone entry of the DACL, with DELETE where
    they may write: a folder anyone may change goes aside with what it holds, never re-secured."""
    portal.set_build(agent_build(version="2"))
    machine.data_dir.mkdir(parents=True, exist_ok=True)
    machine.data_dir.chmod(0o777)
    (machine.data_dir / "uninstall-entry.reg").write_text("planted\n")
    r = install(machine, stamp, tmp_path, portal)
    assert (r.rc, last_line(r)) == (0, "INSTALL_OK"), r
    [aside] = moved_aside(machine)
    assert (aside / "uninstall-entry.reg").read_text() == "planted\n"
    assert not (machine.data_dir / "uninstall-entry.reg").exists()
    log = machine.installer_log()
    assert f"moved C:\\ProgramData\\Varo aside to C:\\ProgramData\\{aside.name}" in log, log
    assert "Everyone change its security, owner or name" in log, log


def test_a_data_folder_that_cannot_be_moved_aside_stops_the_run_before_any_change(machine, stamp, tmp_path, portal,
                                                                                  agent_build):
    portal.set_build(agent_build(version="2"))
    machine.data_dir.mkdir(parents=True, exist_ok=True)
    machine.data_dir.chmod(0o777)
    with machine.held(r"C:\ProgramData\Varo"):
        r = install(machine, stamp, tmp_path, portal)
    assert r.rc == 1, r
    line = last_line(r)
    assert line.startswith(r"INSTALL_FAILED:C:\ProgramData\Varo cannot be trusted: its permissions let Everyone "), r
    assert line.endswith(r"An administrator must remove C:\ProgramData\Varo before the Varo installer can run."), r
    assert not moved_aside(machine)
    assert machine.service_state()[0] is None
    assert not machine.install_dir.exists() or not any(machine.install_dir.iterdir())
    assert list(machine.data_dir.iterdir()) == []


def test_both_folders_are_closed_to_others(machine, stamp, tmp_path, portal, agent_build):
    portal.set_build(agent_build(version="2"))
    # A folder created earlier, as any user can create one under ProgramData.
    machine.data_dir.mkdir(parents=True, exist_ok=True)
    machine.data_dir.chmod(0o777)
    r = install(machine, stamp, tmp_path, portal)
    assert (r.rc, last_line(r)) == (0, "INSTALL_OK"), r
    for folder in (machine.data_dir, machine.install_dir):
        assert stat.S_IMODE(folder.stat().st_mode) & 0o007 == 0, (folder, oct(folder.stat().st_mode))
