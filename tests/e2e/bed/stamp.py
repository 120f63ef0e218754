"""Stamped copies of the installer, made with varo-stamp as the portal would make them: signed
with the test portal key that the test build carries (tests/keys), unless a test says otherwise."""

from __future__ import annotations

import base64
import os
import struct
import subprocess
import time
from pathlib import Path

import pytest
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature

KEYS = Path(__file__).resolve().parents[2] / "keys"
# The key every stamped installer of the bed is signed with; the test build carries its public half.
PORTAL_KEY = KEYS / "portal-test-a.key.pem"
# A key no build carries.
FOREIGN_KEY = KEYS / "portal-test-foreign.key.pem"
SIGNATURE_LABEL = b"VARO_PAYLOAD_SIGNATURE_V1\x00"
METADATA_LABEL = b"VARO_BUILD_METADATA_V1\x00"


def payload_signature(members: dict, key: Path = PORTAL_KEY) -> str:
    """The "signature" member for a payload's settings, made the way varo-stamp makes it (for
    footers written by hand)."""
    signed = SIGNATURE_LABEL
    for name, default in (("server_url", ""), ("site_id", ""), ("enrollment_key", ""), ("support_mode", "persistent")):
        field = str(members.get(name, default)).encode()
        signed += struct.pack("<Q", len(field)) + field
    return _sign(signed, key)


def _sign(message: bytes, key: Path) -> str:
    private = serialization.load_pem_private_key(Path(key).read_bytes(), password=None)
    r, s = decode_dss_signature(private.sign(message, ec.ECDSA(hashes.SHA256())))
    return base64.b64encode(r.to_bytes(32, "big") + s.to_bytes(32, "big")).decode()


def signed_version_json(sha256: str, version: str, role: str = "current", expires: str | None = None,
                        key: Path | None = PORTAL_KEY) -> dict:
    """version.json as the portal publishes it: the build's digest, its ordered version, an
    expiry (a day from now unless given) and the role, signed with `key` (None: unsigned), the
    way `varo-stamp sign-version` signs it."""
    if expires is None:
        expires = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() + 86400))
    doc = {"sha256": sha256, "version": version, "expires": expires, "role": role}
    if key is not None:
        signed = METADATA_LABEL
        for name in ("role", "sha256", "version", "expires"):
            field = doc[name].encode()
            signed += struct.pack("<Q", len(field)) + field
        doc["signature"] = _sign(signed, key)
    return doc


def _build_root() -> Path:
    repo = Path(__file__).resolve().parents[3]
    return Path(os.environ.get("VARO_BUILD", repo / "build")).resolve()


def stamped(tmp_path, server: str, code: str, site: str = "", mode: str = "persistent",
            installer: Path | None = None, stamp_tool: Path | None = None,
            name: str = "varo-installer.exe", key: Path | None = PORTAL_KEY) -> Path:
    """A stamped copy of the installer in tmp_path, its settings signed with `key` (None: not
    signed). Skips the calling test when the installer or varo-stamp is not built."""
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
    if key is not None:
        argv += ["--key", str(key)]
    r = subprocess.run(argv, capture_output=True, text=True, timeout=60)
    if r.returncode != 0:
        raise RuntimeError(f"varo-stamp failed ({r.returncode}): {r.stderr.strip()}")
    return out
