"""Self-test of the stamping helper: it drives varo-stamp as the portal's download action does.
A test-bed exe stands in for the installer so that this does not wait for the product build."""

import base64
import json
import subprocess

import pytest
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import encode_dss_signature

from bed import PORTAL_KEY, stamped


def test_stamped_copy_carries_the_payload(wine, tmp_path):
    out = stamped(tmp_path, "http://127.0.0.1:4321", "KEY-1", site="site-7", mode="ad_hoc",
                  installer=wine.winbed / "echoargs.exe", stamp_tool=wine.stamp_tool)
    original = (wine.winbed / "echoargs.exe").read_bytes()
    data = out.read_bytes()
    assert data.startswith(original) and data.endswith(b"VARO_PAYLOAD_V1\x00")
    length = int.from_bytes(data[-24:-16], "little")
    payload = json.loads(data[-24 - length:-24])
    signature = base64.b64decode(payload.pop("signature"), validate=True)
    assert payload == {"server_url": "http://127.0.0.1:4321", "site_id": "site-7", "enrollment_key": "KEY-1",
                       "support_mode": "ad_hoc"}
    # Signed with the test portal key over the settings' length-prefixed bytes, as r || s.
    signed = b"VARO_PAYLOAD_SIGNATURE_V1\x00" + b"".join(
        len(v.encode()).to_bytes(8, "little") + v.encode() for v in payload.values())
    public = serialization.load_pem_public_key(PORTAL_KEY.with_name("portal-test-a.pub.pem").read_bytes())
    der = encode_dss_signature(int.from_bytes(signature[:32], "big"), int.from_bytes(signature[32:], "big"))
    public.verify(der, signed, ec.ECDSA(hashes.SHA256()))
    with pytest.raises(InvalidSignature):
        public.verify(der, signed.replace(b"KEY-1", b"KEY-2"), ec.ECDSA(hashes.SHA256()))
    shown = subprocess.run([str(wine.stamp_tool), "show", str(out)], capture_output=True, text=True, check=True)
    assert "KEY-1" not in shown.stdout and "server_url: http://127.0.0.1:4321" in shown.stdout
    # The stamped exe still runs.
    assert wine.run(out, ["x"]).rc == 0
