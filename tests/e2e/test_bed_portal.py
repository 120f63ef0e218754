"""Self-tests of the test portal (plain Python clients; the installer's own HTTP client is
tested against it in the download scenarios)."""

import hashlib
import http.client
import json
import shutil
import socket
import ssl
import subprocess
import time
import urllib.parse

import pytest

from bed import BUILD_PATH, PREVIOUS_PATH, VERSION_PATH, Portal, read_script
from bed.serve import agent_portal

BUILD = bytes(range(256)) * 8  # 2048 bytes


def get(portal, path, headers=None, context=None):
    u = urllib.parse.urlsplit(portal.url)
    conn = (http.client.HTTPSConnection(u.hostname, u.port, context=context, timeout=30) if u.scheme == "https"
            else http.client.HTTPConnection(u.hostname, u.port, timeout=30))
    conn.request("GET", path, headers=headers or {})
    resp = conn.getresponse()
    try:
        body = resp.read()
        complete = True
    except http.client.IncompleteRead as e:
        body, complete = e.partial, False
    conn.close()
    return resp.status, dict(resp.getheaders()), body, complete


def test_serves_build_checksum_and_previous_and_logs_requests(portal):
    sha = portal.set_build(BUILD)
    portal.set_previous(b"P" * 1500)
    assert portal.url.startswith("http://127.0.0.1:") and not portal.url.endswith("/")
    status, _, body, _ = get(portal, BUILD_PATH, {"User-Agent": "varo-installer/0.1.0"})
    assert (status, body) == (200, BUILD)
    status, _, body, _ = get(portal, VERSION_PATH)
    assert status == 200 and json.loads(body)["sha256"] == sha == hashlib.sha256(BUILD).hexdigest()
    # The portal's signed metadata, with an ordered version, for the role it is served as.
    doc = json.loads(body)
    assert (doc["version"], doc["role"], len(doc["signature"])) == ("2.0.0", "current", 88), doc
    assert doc["expires"].endswith("Z"), doc
    assert get(portal, PREVIOUS_PATH)[2] == b"P" * 1500
    assert get(portal, "/elsewhere")[0] == 404
    first = portal.requests[0]
    assert first["path"] == BUILD_PATH and first["headers"]["User-Agent"] == "varo-installer/0.1.0"
    assert [r["path"] for r in portal.requests_to("varo-agent.exe")] == [BUILD_PATH, PREVIOUS_PATH]


@pytest.mark.parametrize("previous_version", ["4", None])
def test_agent_portal_serves_the_test_agent_as_current_and_previous_build(tmp_path, previous_version):
    agent = tmp_path / "varo-agent.exe"
    agent.write_bytes(b"MZ test agent")
    portal = agent_portal(agent, version="5", service="hang", previous_version=previous_version)
    try:
        status, _, build, _ = get(portal, BUILD_PATH)
        assert status == 200 and build.startswith(b"MZ test agent"), status
        assert read_script(build) == {"version": "5", "service": "hang"}
        assert json.loads(get(portal, VERSION_PATH)[2])["sha256"] == hashlib.sha256(build).hexdigest()
        status, _, previous, _ = get(portal, PREVIOUS_PATH)
        previous_json = get(portal, PREVIOUS_PATH.rsplit("/", 1)[0] + "/version.json")
        if previous_version is None:
            assert (status, previous_json[0]) == (404, 404)
        else:
            # The previous build runs as the agent runs by default.
            assert status == 200 and read_script(previous) == {"version": "4"}
            assert previous.startswith(b"MZ test agent")
            assert json.loads(previous_json[2]) == {"sha256": hashlib.sha256(previous).hexdigest()}
    finally:
        portal.close()


def test_unpublished_checksum_custom_version_json_and_no_previous(portal):
    portal.set_build(BUILD, publish_sha=False)
    assert get(portal, VERSION_PATH)[0] == 404
    portal.set_version_json('{"sha256": "ABC"}')
    assert get(portal, VERSION_PATH)[2] == b'{"sha256": "ABC"}'
    portal.set_version_json(None)
    assert get(portal, VERSION_PATH)[0] == 404
    assert get(portal, PREVIOUS_PATH)[0] == 404


@pytest.mark.parametrize("status", [403, 404, 500, 503])
def test_status_fault(portal, status):
    portal.set_build(BUILD)
    portal.fault("varo-agent.exe", status=status)
    assert get(portal, BUILD_PATH)[0] == status
    assert get(portal, VERSION_PATH)[0] == 200  # other paths untouched


def test_fault_for_a_number_of_requests(portal):
    portal.set_build(BUILD)
    portal.fault("/windows/varo-agent.exe", status=500, times=1)
    assert [get(portal, BUILD_PATH)[0] for _ in range(2)] == [500, 200]


def test_truncated_body_announces_more_than_it_sends(portal):
    portal.set_build(BUILD)
    portal.fault("/windows/varo-agent.exe", truncate=100)
    status, headers, body, complete = get(portal, BUILD_PATH)
    assert (status, headers["Content-Length"], len(body), complete) == (200, str(len(BUILD)), 100, False)


def test_delay_fault(portal):
    portal.set_build(BUILD)
    portal.fault("version.json", delay=1.0)
    start = time.monotonic()
    assert get(portal, VERSION_PATH)[0] == 200
    assert time.monotonic() - start >= 1.0


def test_redirects_within_the_portal_and_to_urls(portal):
    portal.set_build(BUILD)
    portal.set_path("/mirror/agent.exe", b"M" * 1024)
    portal.fault("/windows/varo-agent.exe", redirect_to="/mirror/agent.exe")
    status, headers, _, _ = get(portal, BUILD_PATH)
    assert (status, headers["Location"]) == (302, portal.url + "/mirror/agent.exe")
    assert get(portal, "/mirror/agent.exe")[2] == b"M" * 1024
    portal.fault("version.json", redirect_to="http://127.0.0.1:9/x", status=301)
    status, headers, _, _ = get(portal, VERSION_PATH)
    assert (status, headers["Location"]) == (301, "http://127.0.0.1:9/x")


def test_tls_with_given_certificate(tmp_path):
    if not shutil.which("openssl"):
        pytest.skip("openssl not installed")
    cert, key = tmp_path / "cert.pem", tmp_path / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                    "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", str(key), "-out",
                    str(cert)], check=True, capture_output=True)
    portal = Portal(cert=str(cert), key=str(key))
    try:
        portal.set_build(BUILD)
        assert portal.url.startswith("https://127.0.0.1:")
        ctx = ssl.create_default_context(cafile=str(cert))
        assert get(portal, BUILD_PATH, context=ctx)[2] == BUILD
    finally:
        portal.close()


def test_close_releases_the_port(portal_factory):
    p = portal_factory()
    port = p.port
    p.close()
    with socket.socket() as s:
        assert s.connect_ex(("127.0.0.1", port)) != 0
