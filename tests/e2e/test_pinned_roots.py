"""The built-in roots: only the Mozilla bundle of the ca-certificates package, pinned by the
SHA-256 list in cmake/mozilla-roots.sha256, so that a changed bundle stops the build with a way
to refresh the list; the test authority comes on top, outside the list. Plain Python; no Wine."""

from __future__ import annotations

import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from test_embed_roots import der_arrays, pem_der

REPO = Path(__file__).resolve().parents[2]
MOZILLA = Path("/usr/share/ca-certificates/mozilla")
LIST = REPO / "cmake" / "mozilla-roots.sha256"
EMBED = [sys.executable, str(REPO / "scripts" / "embed_roots.py")]

pytestmark = pytest.mark.skipif(not MOZILLA.is_dir(), reason="no ca-certificates Mozilla bundle")


def embed(tmp_path, *args):
    out = tmp_path / "roots.cc"
    r = subprocess.run([*EMBED, str(out), *map(str, args)], capture_output=True, text=True)
    return r, (der_arrays(out.read_text()) if r.returncode == 0 else None)


@pytest.fixture(scope="module")
def test_ca(tmp_path_factory):
    folder = tmp_path_factory.mktemp("ca")
    subprocess.run([sys.executable, str(REPO / "tests" / "e2e" / "make_test_ca.py"), str(folder)],
                   check=True, capture_output=True)
    return folder / "ca.pem"


def test_the_installed_bundle_matches_the_pinned_list(tmp_path, test_ca):
    r, roots = embed(tmp_path, "--list", LIST, MOZILLA)
    assert r.returncode == 0, r.stderr
    assert len(roots) == len(list(MOZILLA.glob("*.crt")))
    assert pem_der(test_ca) not in roots
    r, with_test = embed(tmp_path, "--list", LIST, MOZILLA, "--test-ca", test_ca)
    assert r.returncode == 0, r.stderr
    assert with_test == roots + [pem_der(test_ca)]


@pytest.mark.parametrize("change", ["added", "removed"])
def test_a_changed_bundle_stops_the_build_and_says_how_to_refresh(tmp_path, test_ca, change):
    bundle = tmp_path / "mozilla"
    shutil.copytree(MOZILLA, bundle)
    if change == "added":
        shutil.copyfile(test_ca, bundle / "Local_Authority.crt")
    else:
        next(iter(sorted(bundle.glob("*.crt")))).unlink()
    r, _ = embed(tmp_path, "--list", LIST, bundle)
    assert r.returncode != 0
    assert ("+ Local_Authority.crt" if change == "added" else "  - ") in r.stderr, r.stderr
    assert "--write-list cmake/mozilla-roots.sha256" in r.stderr, r.stderr
    # Refreshed after review, the list accepts the bundle again.
    fresh = tmp_path / "fresh.sha256"
    subprocess.run([*EMBED, "--write-list", str(fresh), str(bundle)], check=True, capture_output=True)
    assert embed(tmp_path, "--list", fresh, bundle)[0].returncode == 0
