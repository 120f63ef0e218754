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
        assert last_line(r) == (f"INSTALL_FAILED:{FOLDERS[which]} is a junction or a symbolic link, which could "
                                "redirect the installer's changes elsewhere; refusing to use it. Remove it and run "
                                "the installer again."), r
        assert victim.read_text() == 'support_mode = "persistent"\n'
        assert not (elsewhere / "varo-agent.exe").exists()
        assert machine.service_state()[0] is None
        # No security was set through the link either.
        assert stat.S_IMODE(elsewhere.stat().st_mode) == mode
    finally:
        folder.unlink()


def test_both_folders_are_closed_to_others(machine, stamp, tmp_path, portal, agent_build):
    portal.set_build(agent_build(version="2"))
    # A folder created earlier, as any user can create one under ProgramData.
    machine.data_dir.mkdir(parents=True, exist_ok=True)
    machine.data_dir.chmod(0o777)
    r = install(machine, stamp, tmp_path, portal)
    assert (r.rc, last_line(r)) == (0, "INSTALL_OK"), r
    for folder in (machine.data_dir, machine.install_dir):
        assert stat.S_IMODE(folder.stat().st_mode) & 0o007 == 0, (folder, oct(folder.stat().st_mode))
