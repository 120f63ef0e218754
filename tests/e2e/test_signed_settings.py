"""The test build carries the test portal keys (tests/keys/portal-test-keys.pem): it installs
from settings either key signed and refuses, before anything changes, settings that no key it
carries signed: unsigned, signed with a foreign key, or changed after signing."""

from __future__ import annotations

import json
import struct
from pathlib import Path

import pytest

from bed import FOREIGN_KEY, payload_signature, stamped
from bed.stamp import KEYS

KEY = "E2E-signed-settings-key-8c2e"
AGENT = r"C:\Program Files\Varo\varo-agent.exe"
UNSIGNED = (
    "Error: the settings embedded in this installer are not signed by the Varo portal, and this installer "
    "accepts only signed settings. Re-download the Windows installer from the Varo portal (Sites \u2192 your "
    "site \u2192 'Download Windows installer').\n")
INVALID = (
    "Error: the settings embedded in this installer do not carry a valid Varo portal signature: they were "
    "changed after the portal stamped the installer, or another portal stamped it. Do not run this copy; "
    "re-download the Windows installer from the Varo portal (Sites \u2192 your site \u2192 'Download Windows "
    "installer').\n")


def last_line(r) -> str:
    out = r.stdout.replace("\r\n", "\n").splitlines()
    return out[-1] if out else ""


def test_settings_signed_with_the_second_carried_key_install(machine, stamp, tmp_path, portal, agent_build):
    # Every other test installs from settings signed with the first key; a rotation brings the second.
    build = agent_build(version="3")
    portal.set_build(build)
    exe = stamp(tmp_path, portal.url, KEY, site="site-rotated", key=KEYS / "portal-test-b.key.pem")
    r = machine.run(exe, ["--non-interactive"], timeout=300)
    assert not r.timed_out, r
    assert (r.rc, last_line(r)) == (0, "INSTALL_OK"), r
    assert f"Server:  {portal.url}\n" in r.stdout.replace("\r\n", "\n"), r
    assert machine.unix_path(AGENT).read_bytes() == build


def hand_made(installer, tmp_path, members: dict) -> Path:
    """A copy of the installer with `members` as its footer, written by hand."""
    text = json.dumps(members).encode()
    out = tmp_path / "varo-installer.exe"
    out.write_bytes(installer.read_bytes() + text + struct.pack("<Q", len(text)) + b"VARO_PAYLOAD_V1\x00")
    return out


@pytest.mark.parametrize("case", ["unsigned", "foreign key", "server changed after signing"])
def test_settings_no_carried_key_signed_are_refused_before_anything_changes(
        case, machine, stamp, installer, tmp_path, portal, agent_build):
    portal.set_build(agent_build(version="3"))
    if case == "unsigned":
        exe, expected = stamp(tmp_path, portal.url, KEY, site="site-x", key=None), UNSIGNED
    elif case == "foreign key":
        exe, expected = stamp(tmp_path, portal.url, KEY, site="site-x", key=FOREIGN_KEY), INVALID
    else:
        members = {"server_url": "http://127.0.0.1:9", "site_id": "site-x", "enrollment_key": KEY,
                   "support_mode": "persistent"}
        members["signature"] = payload_signature(members)
        members["server_url"] = portal.url
        exe, expected = hand_made(installer, tmp_path, members), INVALID
    r = machine.run(exe, ["--non-interactive"], timeout=120)
    assert not r.timed_out, r
    assert (r.rc, r.stderr.replace("\r\n", "\n")) == (1, expected), r
    assert "INSTALL_" not in r.stdout, r
    assert KEY not in r.stdout + r.stderr + machine.installer_log()
    # Refused at the settings: the portal was never asked and nothing was installed.
    assert not portal.requests, portal.requests
    assert not machine.unix_path(AGENT).exists()
    assert machine.service_state() == (None, None)


def test_window_run_shows_the_refusal_in_its_box(machine, stamp, tmp_path, portal):
    exe = stamp(tmp_path, portal.url, KEY, key=FOREIGN_KEY)
    r, box = machine.run_window_start_error(exe, [], timeout=60)
    assert not r.timed_out, r
    assert r.rc == 1 and r.stderr.replace("\r\n", "\n") == INVALID, r
    assert box and box[0] == "Varo Endpoint Setup", (box, r)
    said = INVALID.removeprefix("Error: ").strip()
    assert any(said in t.replace("\r\n", "\n") for t in box[1:]), box
    assert not portal.requests, portal.requests


def test_build_without_keys_takes_unsigned_settings_and_logs_that_nothing_authenticates_them(
        machine, wine, tmp_path):
    # The release tree of scripts/check_release.sh is a build without portal keys.
    release = wine.build / "release" / "varo-installer.exe"
    if not release.exists():
        pytest.skip(f"release build not built: {release}")
    exe = stamped(tmp_path, "http://127.0.0.1:9", KEY, site="site-open", installer=release,
                  stamp_tool=wine.stamp_tool, key=None)
    r = machine.run(exe, ["--non-interactive"], timeout=120)
    assert not r.timed_out, r
    # Past the settings: the run goes on to the (unreachable) server and fails there.
    assert "Server:  http://127.0.0.1:9\n" in r.stdout.replace("\r\n", "\n"), r
    assert r.rc == 1 and last_line(r).startswith("INSTALL_FAILED:"), r
    warning = (" WARN the settings embedded in this installer are unauthenticated: this build carries no "
               'portal key to check their signature server_url="http://127.0.0.1:9"')
    assert warning in machine.installer_log(), machine.installer_log()
    assert KEY not in r.stdout + r.stderr + machine.installer_log()
