"""The built-in roots: only the reviewed set kept in the repository (roots/public-roots.pem),
checked against its own header, so that a certificate added, removed or changed without review
stops the build and says how a change is made; the test authority comes on top, outside the set.
The build never reads the machine's certificates. Plain Python; no Wine."""

from __future__ import annotations

import hashlib
import re
import subprocess
import sys
from pathlib import Path

import pytest

from test_embed_roots import der_arrays, pem_der

REPO = Path(__file__).resolve().parents[2]
ROOTS = REPO / "roots" / "public-roots.pem"
EMBED = [sys.executable, str(REPO / "scripts" / "embed_roots.py")]


def embed(tmp_path, *args):
    out = tmp_path / "roots.cc"
    r = subprocess.run([*EMBED, str(out), *map(str, args)], capture_output=True, text=True)
    return r, (der_arrays(out.read_text()) if r.returncode == 0 else None)


def blocks(text: str) -> list[str]:
    """The certificates' blocks (comment lines and PEM) of a reviewed set, after its header."""
    return re.findall(r"\n\n(# [^\n]*\n(?:#[^\n]*\n)*-----BEGIN CERTIFICATE-----.*?-----END CERTIFICATE-----)",
                      text, re.S)


@pytest.fixture(scope="module")
def test_ca(tmp_path_factory):
    folder = tmp_path_factory.mktemp("ca")
    subprocess.run([sys.executable, str(REPO / "tests" / "e2e" / "make_test_ca.py"), str(folder)],
                   check=True, capture_output=True)
    return folder / "ca.pem"


def test_the_reviewed_set_matches_its_header(tmp_path, test_ca):
    text = ROOTS.read_text()
    for field in ("Source: Debian package ca-certificates ", "Trust: server authentication", "Distrust-after:"):
        assert f"\n# {field}" in text, field
    r, roots = embed(tmp_path, "--roots", ROOTS)
    assert r.returncode == 0, r.stderr
    count = int(re.search(r"^# Certificates: (\d+)$", text, re.M).group(1))
    assert len(roots) == count == text.count("BEGIN CERTIFICATE") == len(blocks(text))
    for block, der in zip(blocks(text), roots):
        assert f"# SHA-256: {hashlib.sha256(der).hexdigest()}\n" in block
    assert pem_der(test_ca) not in roots
    r, with_test = embed(tmp_path, "--roots", ROOTS, "--test-ca", test_ca)
    assert r.returncode == 0, r.stderr
    assert with_test == roots + [pem_der(test_ca)]


def swap_certificate(block: str, pem_path: Path) -> str:
    """The block with its certificate replaced by the one in pem_path, its comment lines kept."""
    pem = re.search(r"-----BEGIN CERTIFICATE-----.*?-----END CERTIFICATE-----", pem_path.read_text(), re.S).group(0)
    return block[:block.index("-----BEGIN CERTIFICATE-----")] + pem


@pytest.mark.parametrize("change", ["added", "added with its lines", "removed", "removed with its lines",
                                    "changed", "header without count"])
def test_an_unreviewed_change_stops_the_build_with_the_reason(tmp_path, test_ca, change):
    text = ROOTS.read_text()
    first = blocks(text)[0]
    if change == "added":
        text += "\n" + test_ca.read_text()
        reason = "without its name and SHA-256 lines"
    elif change == "added with its lines":
        text += f"\n# Local_Authority.crt\n# SHA-256: {hashlib.sha256(pem_der(test_ca)).hexdigest()}\n" \
                + test_ca.read_text()
        reason = "the header counts"
    elif change == "removed":
        pem = first[first.index("-----BEGIN"):]
        text = text.replace(pem + "\n", "", 1)
        reason = "the header counts"
    elif change == "removed with its lines":
        text = text.replace("\n\n" + first, "", 1)
        reason = "the header counts"
    elif change == "changed":
        text = text.replace(first, swap_certificate(first, test_ca), 1)
        reason = "its header says"
    else:
        text = re.sub(r"^# Certificates: \d+\n", "", text, flags=re.M)
        reason = "no 'Certificates:' line"
    changed = tmp_path / "public-roots.pem"
    changed.write_text(text)
    r, _ = embed(tmp_path, "--roots", changed)
    assert r.returncode != 0
    assert reason in r.stderr, r.stderr
    assert "--refresh roots/public-roots.pem" in r.stderr, r.stderr


def test_refresh_takes_a_folder_for_review_and_the_build_accepts_it(tmp_path, test_ca):
    folder = tmp_path / "bundle"
    folder.mkdir()
    (folder / "Test_Authority.crt").write_bytes(test_ca.read_bytes())
    extra = tmp_path / "ca2"
    subprocess.run([sys.executable, str(REPO / "tests" / "e2e" / "make_test_ca.py"), str(extra)],
                   check=True, capture_output=True)
    (folder / "Another_Authority.crt").write_bytes((extra / "ca.pem").read_bytes())
    refreshed = tmp_path / "roots" / "public-roots.pem"
    subprocess.run([*EMBED, "--refresh", str(refreshed), str(folder)], check=True, capture_output=True)
    text = refreshed.read_text()
    assert "# Source: Debian package ca-certificates " in text and f"({folder})" in text
    assert "# Certificates: 2\n" in text
    r, roots = embed(tmp_path, "--roots", refreshed)
    assert r.returncode == 0, r.stderr
    # In name order, as the package's folder lists them.
    assert roots == [pem_der(extra / "ca.pem"), pem_der(test_ca)]
