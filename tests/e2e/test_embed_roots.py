"""The generator of the built-in roots: the test authority is compiled in only when it is given,
so a build configured without VARO_TEST_ROOT_CA cannot trust it. Plain Python; no Wine needed."""

import base64
import re
import subprocess
import sys
from pathlib import Path


REPO = Path(__file__).resolve().parents[2]
# A plain PEM source: the reviewed set read as it is, without its header check.
BUNDLE = REPO / "roots" / "public-roots.pem"


def der_arrays(cc_text: str) -> list[bytes]:
    return [bytes(int(b) for b in body.replace("\n", "").split(",") if b.strip())
            for body in re.findall(r"unsigned char kRoot\d+\[\d+\] = \{\n(.*?)\n\};", cc_text, re.S)]


def generate(tmp_path, *sources) -> list[bytes]:
    out = tmp_path / "roots.cc"
    subprocess.run([sys.executable, str(REPO / "scripts" / "embed_roots.py"), str(out), *map(str, sources)],
                   check=True, capture_output=True)
    return der_arrays(out.read_text())


def pem_der(path: Path) -> bytes:
    body = re.search(rb"-----BEGIN CERTIFICATE-----(.*?)-----END CERTIFICATE-----", path.read_bytes(), re.S)
    return base64.b64decode(b"".join(body.group(1).split()))


def test_test_authority_only_when_given(tmp_path):
    subprocess.run([sys.executable, str(REPO / "tests" / "e2e" / "make_test_ca.py"), str(tmp_path / "ca")],
                   check=True, capture_output=True)
    test_ca = pem_der(tmp_path / "ca" / "ca.pem")

    release = generate(tmp_path, BUNDLE)
    assert len(release) == BUNDLE.read_text().count("BEGIN CERTIFICATE")
    assert test_ca not in release

    with_test = generate(tmp_path, BUNDLE, tmp_path / "ca" / "ca.pem")
    assert with_test == release + [test_ca]
    # Given twice, a certificate is embedded once.
    assert generate(tmp_path, BUNDLE, tmp_path / "ca" / "ca.pem", tmp_path / "ca" / "ca.pem") == with_test


def test_input_without_certificates_is_an_error(tmp_path):
    empty = tmp_path / "empty.pem"
    empty.write_text("nothing here\n")
    r = subprocess.run([sys.executable, str(REPO / "scripts" / "embed_roots.py"), str(tmp_path / "o.cc"), str(empty)],
                       capture_output=True, text=True)
    assert r.returncode != 0 and "no certificate" in r.stderr
