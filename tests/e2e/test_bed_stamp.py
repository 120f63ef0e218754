"""Self-test of the stamping helper: it drives varo-stamp as the portal's download action does.
A test-bed exe stands in for the installer so that this does not wait for the product build."""

import json
import subprocess

from bed import stamped


def test_stamped_copy_carries_the_payload(wine, tmp_path):
    out = stamped(tmp_path, "http://127.0.0.1:4321", "KEY-1", site="site-7", mode="ad_hoc",
                  installer=wine.winbed / "echoargs.exe", stamp_tool=wine.stamp_tool)
    original = (wine.winbed / "echoargs.exe").read_bytes()
    data = out.read_bytes()
    assert data.startswith(original) and data.endswith(b"VARO_PAYLOAD_V1\x00")
    length = int.from_bytes(data[-24:-16], "little")
    payload = json.loads(data[-24 - length:-24])
    assert payload == {"server_url": "http://127.0.0.1:4321", "site_id": "site-7", "enrollment_key": "KEY-1",
                       "support_mode": "ad_hoc"}
    shown = subprocess.run([str(wine.stamp_tool), "show", str(out)], capture_output=True, text=True, check=True)
    assert "KEY-1" not in shown.stdout and "server_url: http://127.0.0.1:4321" in shown.stdout
    # The stamped exe still runs.
    assert wine.run(out, ["x"]).rc == 0
