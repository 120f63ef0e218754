"""Nothing older than what runs, under Wine. The installer built with VARO_REQUIRE_SIGNED_BUILDS
(the test build's varo-installer-signed-builds.exe) installs only builds whose version.json the
test portal signed for the role "current", unexpired, and not older than the version recorded in
HKLM\\SOFTWARE\\Varo AgentVersion; a signed installer also refuses a build whose version
resource is older than the installed build's. The rollback takes the previous build with its own
signed metadata."""

from __future__ import annotations

import hashlib
import json

import pytest

from bed import PORTAL_KEY, signed_version_json, stamped, with_file_version
from test_signed_builds import make_signer, sign

KEY = "E2E-signed-metadata-key-0b7e"
AGENT = r"C:\Program Files\Varo\varo-agent.exe"
VARO_KEY = r"HKLM\SOFTWARE\Varo"
VERSION_PATH = "/static/downloads/varo-agent/windows/version.json"
PREVIOUS_SHA_PATH = "/static/downloads/varo-agent/windows/previous/version.json"


def last_line(r) -> str:
    out = r.stdout.replace("\r\n", "\n").splitlines()
    return out[-1] if out else ""


def fingerprint() -> str:
    from cryptography.hazmat.primitives import serialization
    private = serialization.load_pem_private_key(PORTAL_KEY.read_bytes(), password=None)
    der = private.public_key().public_bytes(serialization.Encoding.DER,
                                            serialization.PublicFormat.SubjectPublicKeyInfo)
    return hashlib.sha256(der).hexdigest()


def recorded(machine) -> str | None:
    r = machine.run("reg.exe", ["query", VARO_KEY, "/v", "AgentVersion"], timeout=60)
    if r.rc != 0:
        return None
    for line in r.stdout.splitlines():
        parts = line.strip().split(None, 2)
        if len(parts) == 3 and parts[0] == "AgentVersion" and parts[1] == "REG_SZ":
            return parts[2]
    return None


@pytest.fixture
def clean_record(machine):
    # The machine fixture's reset leaves HKLM\SOFTWARE\Varo alone; only this module writes it.
    machine.run("reg.exe", ["delete", VARO_KEY, "/v", "AgentVersion", "/f"], timeout=60)
    yield
    machine.run("reg.exe", ["delete", VARO_KEY, "/v", "AgentVersion", "/f"], timeout=60)


@pytest.fixture
def require_signed(wine):
    exe = wine.build / "win" / "varo-installer-signed-builds.exe"
    if not exe.exists():
        pytest.skip(f"installer with VARO_REQUIRE_SIGNED_BUILDS not built: {exe}")
    return exe


def run_installer(machine, tmp_path, portal, installer, stamp_tool, name):
    exe = stamped(tmp_path, portal.url, KEY, installer=installer, stamp_tool=stamp_tool, name=name)
    r = machine.run(exe, ["--non-interactive"], timeout=300)
    print(f"{name}: exit {r.rc}, last line: {last_line(r)!r}")
    assert not r.timed_out, r
    return r


def publish(portal, build: bytes, version: str, **kwargs) -> None:
    portal.set_build(build)
    portal.set_version_json(json.dumps(signed_version_json(hashlib.sha256(build).hexdigest(), version, **kwargs)))


def test_signed_builds_install_forward_and_never_back(wine, machine, portal, agent_build, tmp_path, require_signed,
                                                      clean_record):
    v2 = agent_build(version="2")
    publish(portal, v2, "2.0.0")
    r = run_installer(machine, tmp_path, portal, require_signed, wine.stamp_tool, "first.exe")
    assert (r.rc, last_line(r)) == (0, "INSTALL_OK"), r
    assert "Verified the portal's signed metadata: version 2.0.0, expires " in r.stdout, r
    assert recorded(machine) == f"2.0.0;key={fingerprint()}"

    def refused(name: str, check: str, *parts: str):
        r = run_installer(machine, tmp_path, portal, require_signed, wine.stamp_tool, name)
        assert r.rc == 1, r
        line = last_line(r)
        assert line.startswith(f"INSTALL_FAILED:refusing the agent build: {check} check of "
                               f"{portal.url}{VERSION_PATH} failed: "), r
        for part in parts:
            assert part in line, r
        # Before any change: the recorded build still runs, as it was.
        assert machine.unix_path(AGENT).read_bytes() == v2
        state, pid = machine.service_state()
        assert state == "RUNNING" and pid, (state, pid)
        assert recorded(machine) == f"2.0.0;key={fingerprint()}"
        assert not machine.staged_temp_files()

    v1 = agent_build(version="1")
    publish(portal, v1, "1.9.0")
    refused("older.exe", "version order", "offers version 1.9.0, older than version 2.0.0 installed on this device")
    publish(portal, v1, "2.0.1", expires="2026-01-02T03:04:05Z")
    refused("expired.exe", "metadata expiry", "it expired at 2026-01-02T03:04:05Z and this machine's clock reads ")
    publish(portal, v1, "2.0.1", role="previous")
    refused("swapped.exe", "metadata role", "signed for the role \"previous\", not \"current\"")
    publish(portal, v1, "2.0.1", key=None)
    refused("unsigned.exe", "signed metadata", "it lacks \"signature\"")

    # The same version again is accepted.
    publish(portal, v2, "2.0.0")
    r = run_installer(machine, tmp_path, portal, require_signed, wine.stamp_tool, "again.exe")
    assert (r.rc, last_line(r)) == (0, "INSTALL_OK"), r


def test_rollback_takes_the_previous_build_with_its_own_signed_metadata(wine, machine, portal, agent_build, tmp_path,
                                                                      require_signed, clean_record):
    bad = agent_build(version="3", service="run_then_stop", stop_after_ms=0)
    previous = agent_build(version="1")
    publish(portal, bad, "3.0.0")
    portal.set_previous(previous)
    portal.set_path(PREVIOUS_SHA_PATH, json.dumps(signed_version_json(hashlib.sha256(previous).hexdigest(), "1.0.0",
                                                                      role="previous")).encode(), "application/json")
    r = run_installer(machine, tmp_path, portal, require_signed, wine.stamp_tool, "bad.exe")
    assert r.rc == 2, r
    assert last_line(r).endswith("; rolled back to previous build"), r
    assert machine.unix_path(AGENT).read_bytes() == previous
    # The failed build was never committed: nothing is recorded.
    assert recorded(machine) is None

    # Its metadata served for the wrong role: no previous build to roll back to.
    machine.reset()
    portal.set_path(PREVIOUS_SHA_PATH, json.dumps(signed_version_json(hashlib.sha256(previous).hexdigest(), "1.0.0",
                                                                      role="current")).encode(), "application/json")
    r = run_installer(machine, tmp_path, portal, require_signed, wine.stamp_tool, "bad-again.exe")
    assert r.rc == 1, r
    assert "metadata role check of " in r.stdout, r
    assert last_line(r).endswith("; no previous build available to roll back to"), r


def test_a_signed_installer_refuses_an_older_version_resource(wine, machine, portal, tmp_path):
    signer = make_signer(tmp_path, "vendor", "Varo E2E Vendor")
    agent = (wine.winbed / "varo-agent.exe").read_bytes()

    def build(version: str, name: str) -> bytes:
        src = tmp_path / f"agent-{name}.exe"
        src.write_bytes(with_file_version(agent, version))
        return sign(src, tmp_path / f"signed-{name}.exe", signer).read_bytes()

    installer = sign(wine.installer, tmp_path / "signed-installer.exe", signer)
    newer, older = build("2.0.0.0", "newer"), build("1.5.0.0", "older")
    portal.set_build(newer)
    r = run_installer(machine, tmp_path, portal, installer, wine.stamp_tool, "first.exe")
    assert (r.rc, last_line(r)) == (0, "INSTALL_OK"), r

    # The portal (signed metadata and all) offers an older build the same signer once signed.
    portal.set_build(older, version="3.0.0")
    r = run_installer(machine, tmp_path, portal, installer, wine.stamp_tool, "older.exe")
    assert r.rc == 1, r
    assert last_line(r) == ("INSTALL_FAILED:refusing the agent build: version resource check failed: the downloaded "
                            "build is version 1.5.0.0, older than version 2.0.0.0 installed on this device; this "
                            "installer never installs an older build over a newer one. Aborting before any install "
                            "action."), r
    assert machine.unix_path(AGENT).read_bytes() == newer
    state, pid = machine.service_state()
    assert state == "RUNNING" and pid, (state, pid)
    assert not machine.staged_temp_files()

    # An equal version is accepted.
    portal.set_build(build("2.0.0.0", "equal"))
    r = run_installer(machine, tmp_path, portal, installer, wine.stamp_tool, "equal.exe")
    assert (r.rc, last_line(r)) == (0, "INSTALL_OK"), r
