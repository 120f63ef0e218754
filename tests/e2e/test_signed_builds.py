"""A signed installer installs only agent builds signed by its own signer. The test makes two
code-signing certificates (openssl), signs the installer with one and agent builds with either
(osslsigncode), stamps the signed installer and installs under Wine from the test portal. The
portal always publishes the SHA-256 of what it serves, so only the signature check can refuse."""

from __future__ import annotations

import hashlib
import json
import struct
import subprocess

import pytest

from bed import agent_build, stamped

KEY = "E2E-signed-builds-key-71c2"
AGENT = r"C:\Program Files\Varo\varo-agent.exe"
# Signed as the program's description: one of the signed attributes, outside the file digest.
PROGRAM_NAME = "Varo signed program"
PREVIOUS_SHA_PATH = "/static/downloads/varo-agent/windows/previous/version.json"


def run(argv) -> subprocess.CompletedProcess:
    r = subprocess.run([str(a) for a in argv], capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, (argv, r.stdout, r.stderr)
    return r


def make_signer(tmp_path, name: str, cn: str):
    key, cert = tmp_path / f"{name}-key.pem", tmp_path / f"{name}-cert.pem"
    run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert, "-days", "2",
         "-subj", f"/CN={cn}", "-addext", "extendedKeyUsage=codeSigning"])
    return key, cert


def sign(src, out, signer):
    key, cert = signer
    run(["osslsigncode", "sign", "-certs", cert, "-key", key, "-n", PROGRAM_NAME, "-h", "sha256", "-in", src, "-out", out])
    return out


@pytest.fixture(scope="module")
def signers(tmp_path_factory):
    d = tmp_path_factory.mktemp("signers")
    return {
        "vendor": make_signer(d, "vendor", "Varo E2E Vendor"),
        # The same name with another key is another signer too.
        "impostor": make_signer(d, "impostor", "Varo E2E Vendor"),
        "other": make_signer(d, "other", "Varo E2E Someone Else"),
    }


def last_line(r) -> str:
    out = r.stdout.replace("\r\n", "\n").splitlines()
    return out[-1] if out else ""


def signed_build(wine, tmp_path, signers, signer: str, name: str) -> bytes:
    return sign(wine.winbed / "varo-agent.exe", tmp_path / name, signers[signer]).read_bytes()


def tampered(data: bytes) -> bytes:
    # One byte of the DOS stub's message: the program still loads, but it is not what was signed.
    at = data.index(b"This program")
    return data[:at] + b"t" + data[at + 1:]


def forged(data: bytes) -> bytes:
    # The file and the digests stay as signed; a signed attribute changes, so the signature over
    # the signed attributes no longer verifies (only the system's crypto library can tell).
    for name in (PROGRAM_NAME.encode(), PROGRAM_NAME.encode("utf-16-be")):
        if name in data:
            return data.replace(name, name[:-1] + bytes([name[-1] ^ 1]))
    raise AssertionError("the program name is not in the signature")


CASES = {
    "same signer": ("vendor", None),
    "unsigned build": (None, "it carries no Authenticode signature"),
    "tampered build": ("tampered", "its Authenticode signature does not verify: the file's digest "),
    "forged signature": ("forged", "its Authenticode signature does not verify: the signature of CN=Varo E2E Vendor "
                                   "over the signed digest is invalid"),
    "other signer": ("other", "it is signed by CN=Varo E2E Someone Else, another signer"),
    "same name, other key": ("impostor", "it is signed by CN=Varo E2E Vendor with another key than the installer's"),
}


@pytest.mark.parametrize("case", list(CASES))
def test_a_signed_installer_installs_only_builds_of_its_own_signer(case, wine, machine, portal, signers, tmp_path):
    signer, refusal = CASES[case]
    if signer is None:
        build = (wine.winbed / "varo-agent.exe").read_bytes()
    elif signer in ("tampered", "forged"):
        spoil = tampered if signer == "tampered" else forged
        build = spoil(signed_build(wine, tmp_path, signers, "vendor", "agent.exe"))
    else:
        build = signed_build(wine, tmp_path, signers, signer, "agent.exe")
    portal.set_build(build)  # the published SHA-256 always matches what is served
    installer = sign(wine.installer, tmp_path / "signed-installer.exe", signers["vendor"])
    exe = stamped(tmp_path, portal.url, KEY, installer=installer, stamp_tool=wine.stamp_tool)

    r = machine.run(exe, ["--non-interactive"], timeout=300)
    print(f"{case}: exit {r.rc}, last line: {last_line(r)!r}")
    assert not r.timed_out, r
    agent = machine.unix_path(AGENT)
    if refusal is None:
        assert (r.rc, last_line(r)) == (0, "INSTALL_OK"), r
        assert ("Verified Authenticode signature of varo-agent.exe: signed by CN=Varo E2E Vendor, the installer's "
                "own signer") in r.stdout, r
        assert agent.read_bytes() == build
        return
    url = portal.url + "/static/downloads/varo-agent/windows/varo-agent.exe"
    assert r.rc == 1, r
    assert last_line(r).startswith(f"INSTALL_FAILED:varo-agent.exe from {url} is refused: {refusal}"), r
    assert last_line(r).endswith("this installer is signed by CN=Varo E2E Vendor and installs only agent builds "
                                 "signed by the same signer. Aborting before any install action."), r
    # Refused before any change: no agent placed, nothing left staged.
    assert not agent.exists()
    assert list(wine.staging_dir.iterdir()) == []


def test_an_unsigned_installer_installs_an_unsigned_build_as_before(wine, machine, portal, tmp_path):
    build = (wine.winbed / "varo-agent.exe").read_bytes()
    portal.set_build(build)
    exe = stamped(tmp_path, portal.url, KEY, installer=wine.installer, stamp_tool=wine.stamp_tool)
    r = machine.run(exe, ["--non-interactive"], timeout=300)
    assert (r.rc, last_line(r)) == (0, "INSTALL_OK"), r
    assert "Authenticode" not in r.stdout, r
    assert machine.unix_path(AGENT).read_bytes() == build


def with_script(signed: bytes, agent_exe, **script) -> bytes:
    """A signed agent build that still carries a script: the script's trailer goes at the end of
    the certificate table, which the Authenticode digest leaves out (as the installer's footer does)."""
    trailer = agent_build(agent_exe, **script)[len(agent_exe.read_bytes()):]
    tail = b"\0" * (-len(trailer) % 8) + trailer
    data = bytearray(signed + tail)
    optional = struct.unpack_from("<I", data, 0x3C)[0] + 24
    entry = optional + (112 if struct.unpack_from("<H", data, optional)[0] == 0x20B else 96) + 4 * 8
    offset, size = struct.unpack_from("<II", data, entry)
    assert offset + size == len(signed), "the certificate table must end the signed file"
    struct.pack_into("<I", data, entry + 4, size + len(tail))
    last = offset
    while last + (struct.unpack_from("<I", data, last)[0] + 7) // 8 * 8 < offset + size:
        last += (struct.unpack_from("<I", data, last)[0] + 7) // 8 * 8
    struct.pack_into("<I", data, last, struct.unpack_from("<I", data, last)[0] + len(tail))
    return bytes(data)


def publish_previous(portal, data: bytes) -> None:
    portal.set_previous(data)
    portal.set_path(PREVIOUS_SHA_PATH, json.dumps({"sha256": hashlib.sha256(data).hexdigest()}).encode(),
                    "application/json")


@pytest.mark.parametrize("previous_signer", ["vendor", None])
def test_the_rollback_uses_a_previous_build_only_of_the_installers_signer(
        previous_signer, wine, machine, portal, signers, tmp_path):
    agent_exe = wine.winbed / "varo-agent.exe"
    vendor_signed = signed_build(wine, tmp_path, signers, "vendor", "agent.exe")
    bad = with_script(vendor_signed, agent_exe, version="2", service="run_then_stop", stop_after_ms=0)
    previous = vendor_signed if previous_signer else agent_exe.read_bytes()
    portal.set_build(bad)
    publish_previous(portal, previous)
    installer = sign(wine.installer, tmp_path / "signed-installer.exe", signers["vendor"])
    exe = stamped(tmp_path, portal.url, KEY, installer=installer, stamp_tool=wine.stamp_tool)

    r = machine.run(exe, ["--non-interactive"], timeout=300)
    print(f"previous {previous_signer}: exit {r.rc}, last line: {last_line(r)!r}")
    assert not r.timed_out, r
    # The new build passed the check (its script rides outside the signed bytes) and failed to run.
    assert "Verified Authenticode signature of varo-agent.exe: signed by CN=Varo E2E Vendor" in r.stdout, r
    if previous_signer:
        assert r.rc == 2 and last_line(r).endswith("; rolled back to previous build"), r
        assert "Verified Authenticode signature of previous build: signed by CN=Varo E2E Vendor" in r.stdout, r
        assert machine.unix_path(AGENT).read_bytes() == previous
        return
    url = portal.url + "/static/downloads/varo-agent/windows/previous/varo-agent.exe"
    assert r.rc == 1 and last_line(r).endswith("; no previous build available to roll back to"), r
    assert (f"The previous build from {url} is refused: it carries no Authenticode signature; this installer is "
            "signed by CN=Varo E2E Vendor and installs only agent builds signed by the same signer; not using it."
            ) in r.stdout.replace("\r\n", "\n"), r
    # A first install with nothing to go back to is undone: the refused rollback leaves no build.
    assert not machine.unix_path(AGENT).exists()


def test_a_refused_update_leaves_the_installed_agent_as_it_was(wine, machine, portal, signers, tmp_path):
    installer = sign(wine.installer, tmp_path / "signed-installer.exe", signers["vendor"])
    exe = stamped(tmp_path, portal.url, KEY, installer=installer, stamp_tool=wine.stamp_tool)
    installed = signed_build(wine, tmp_path, signers, "vendor", "agent.exe")
    portal.set_build(installed)
    first = machine.run(exe, ["--non-interactive"], timeout=300)
    assert (first.rc, last_line(first)) == (0, "INSTALL_OK"), first
    config = machine.read_text(r"C:\ProgramData\Varo\agent.toml")

    portal.set_build(signed_build(wine, tmp_path, signers, "other", "other.exe"))
    r = machine.run(exe, ["--non-interactive"], timeout=300)
    assert r.rc == 1 and "is refused: it is signed by CN=Varo E2E Someone Else, another signer" in last_line(r), r
    assert machine.unix_path(AGENT).read_bytes() == installed
    assert machine.read_text(r"C:\ProgramData\Varo\agent.toml") == config
    assert list(wine.staging_dir.iterdir()) == []
    state, pid = machine.wait_service_state("RUNNING", timeout=20)
    assert state == "RUNNING" and pid, (state, pid)


@pytest.mark.parametrize("spoil, reason", [
    # A changed byte outside the signature: the file no longer matches the digest fixed into it
    # when it was built, which the program checks before it reads anything of itself.
    (tampered, None),
    (forged, "its Authenticode signature does not verify: the signature of CN=Varo E2E Vendor over the signed "
             "digest is invalid"),
])
def test_a_signed_installer_whose_own_signature_does_not_verify_trusts_nothing_of_itself(
        spoil, reason, wine, machine, portal, signers, tmp_path):
    portal.set_build(signed_build(wine, tmp_path, signers, "vendor", "agent.exe"))
    installer = sign(wine.installer, tmp_path / "signed-installer.exe", signers["vendor"])
    exe = stamped(tmp_path, portal.url, KEY, installer=installer, stamp_tool=wine.stamp_tool)
    exe.write_bytes(spoil(exe.read_bytes()))

    r = machine.run(exe, ["--non-interactive"], timeout=300)
    assert r.rc == 1 and not r.timed_out, r
    if reason is None:
        assert r.stderr.startswith("Error: ") and r.stderr.rstrip().endswith(
            ": the installer's file does not match the digest it was built with (it was changed after it was "
            "built)"), r
    else:
        assert r.stderr.startswith("Error: the installer's own file is damaged or was changed after it was signed: "
                                   + reason), r
        assert r.stderr.rstrip().endswith("; download the installer again"), r
    # Nothing it read from itself was used: not even the portal was asked.
    assert portal.requests == []
    assert not machine.unix_path(AGENT).exists()
