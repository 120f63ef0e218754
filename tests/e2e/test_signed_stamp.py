"""A signed installer stays signed when varo-stamp stamps it: the footer goes inside the
Authenticode certificate table. The test signs the real exe with a code-signing certificate made
here (openssl, osslsigncode), stamps it, verifies the signature, installs with it under Wine
against the test portal, and strips it back to the very bytes that were signed."""

from __future__ import annotations

import re
import subprocess

import pytest

from bed import stamped

KEY = "E2E-signed-key-3a7e"


def run(argv, check=True) -> subprocess.CompletedProcess:
    r = subprocess.run([str(a) for a in argv], capture_output=True, text=True, timeout=120)
    if check:
        assert r.returncode == 0, (argv, r.stdout, r.stderr)
    return r


@pytest.fixture
def signed(installer, tmp_path):
    """The installer signed with a throw-away code-signing certificate: (signed exe, CA file)."""
    key, cert = tmp_path / "sign-key.pem", tmp_path / "sign-cert.pem"
    run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert, "-days", "2",
         "-subj", "/CN=Varo E2E Code Signing", "-addext", "extendedKeyUsage=codeSigning"])
    out = tmp_path / "signed" / "varo-installer.exe"
    out.parent.mkdir()
    run(["osslsigncode", "sign", "-certs", cert, "-key", key, "-n", "Varo Installer", "-h", "sha256",
         "-in", installer, "-out", out])
    return out, cert


def verify(exe, ca) -> str:
    r = run(["osslsigncode", "verify", "-CAfile", ca, "-in", exe], check=False)
    assert r.returncode == 0, r.stdout + r.stderr
    text = r.stdout + r.stderr
    assert "Signature verification: ok" in text, text
    # The PE checksum is kept right as well (a stale one is only a warning, but a sign of sloppiness).
    assert "invalid PE checksum" not in text and "MISMATCH" not in text, text
    return text


def show(wine, exe) -> str:
    return run([wine.stamp_tool, "show", exe]).stdout


def test_signed_installer_stamped_keeps_its_signature_installs_and_strips_back(
        signed, installer, wine, machine, portal, agent_build, tmp_path):
    signed_exe, ca = signed
    verify(signed_exe, ca)
    signed_bytes = signed_exe.read_bytes()

    exe = stamped(tmp_path, portal.url, KEY, site="site-signed", installer=signed_exe, stamp_tool=wine.stamp_tool)
    verified = verify(exe, ca)
    # What a customer compares with a rebuild: the program digest of their stamped, signed copy
    # is the build's, and it is the digest the signature signs.
    digest = run([wine.stamp_tool, "digest", installer]).stdout.split()[0]
    assert run([wine.stamp_tool, "digest", exe]).stdout.split()[0] == digest
    signed_digest = re.search(r"Current message digest\s*:\s*([0-9A-F]{64})", verified)
    assert signed_digest and signed_digest.group(1).lower() == digest, verified
    shown = show(wine, exe)
    assert f"server_url: {portal.url}\n" in shown and KEY not in shown, shown
    assert "its certificate table holds the footer" in shown, shown
    data = exe.read_bytes()
    assert data.endswith(b"VARO_PAYLOAD_V1\x00") and len(data) > len(signed_bytes)

    # The stamped, signed copy reads its payload under Wine: a console install from the portal
    # of a build signed by the same signer (a signed installer installs no other).
    key = ca.with_name("sign-key.pem")
    unsigned_build = tmp_path / "agent-unsigned.exe"
    unsigned_build.write_bytes(agent_build(version="7"))
    run(["osslsigncode", "sign", "-certs", ca, "-key", key, "-n", "Varo Agent", "-h", "sha256",
         "-in", unsigned_build, "-out", tmp_path / "agent-signed.exe"])
    build = (tmp_path / "agent-signed.exe").read_bytes()
    portal.set_build(build)
    r = machine.run(exe, ["--non-interactive"], timeout=300)
    assert not r.timed_out, r
    assert (r.rc, r.stdout.replace("\r\n", "\n").splitlines()[-1]) == (0, "INSTALL_OK"), r
    assert f"Server:  {portal.url}\n" in r.stdout.replace("\r\n", "\n"), r
    assert portal.requests_to("version.json"), portal.requests
    assert machine.unix_path(r"C:\Program Files\Varo\varo-agent.exe").read_bytes() == build

    # Stamping again replaces the footer, still inside the signature.
    again = tmp_path / "again.exe"
    run([wine.stamp_tool, "stamp", "--input", exe, "--output", again, "--server", "https://other.example/",
         "--code", KEY])
    verify(again, ca)
    assert "server_url: https://other.example/\n" in show(wine, again)

    for copy in (exe, again):
        bare = tmp_path / f"bare-{copy.stem}.exe"
        run([wine.stamp_tool, "strip", "--input", copy, "--output", bare])
        assert bare.read_bytes() == signed_bytes, copy


def test_stamp_refuses_a_signed_file_with_data_behind_its_signature(signed, wine, tmp_path):
    signed_exe, _ = signed
    tail = tmp_path / "tail.exe"
    tail.write_bytes(signed_exe.read_bytes() + b"appended by someone else")
    r = run([wine.stamp_tool, "stamp", "--input", tail, "--output", tmp_path / "out.exe", "--server",
             "https://s.example/", "--code", KEY], check=False)
    assert r.returncode == 1, r
    assert "a footer after it would break the signature" in r.stderr, r.stderr
    assert not (tmp_path / "out.exe").exists()
