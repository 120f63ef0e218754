"""Getting the agent in place on the real Win32 layer, driven through varo-probe.exe: the HTTP
client (WinHTTP with the built-in roots, proxies from the environment, redirects), the download
stage, SHA-256, placement against a really locked file, enrollment by the test agent and the
VaroAgent service start."""

from __future__ import annotations

import base64
import hashlib
import http.server
import select
import socket
import socketserver
import threading
import time
import urllib.request
from pathlib import Path

import pytest

from bed import BUILD_PATH, VERSION_PATH

AGENT = r"C:\Program Files\Varo\varo-agent.exe"
BACKUP = r"C:\Program Files\Varo\varo-agent.exe.old"
CONFIG = r"C:\ProgramData\Varo\agent.toml"


def build_bytes(n: int = 4096, seed: int = 1) -> bytes:
    return bytes((i * 7 + seed) & 0xFF for i in range(n))


def probe(wine, *args, env=None, timeout=120):
    return wine.run(wine.winbed / "varo-probe.exe", args, env=env, timeout=timeout)


def download(wine, server, env=None):
    """Runs the download stage; returns (result, printed lines, staged path or None, sha)."""
    r = probe(wine, "download", server, env=env)
    lines = r.stdout.replace("\r\n", "\n").splitlines()
    staged = sha = None
    if lines and lines[-1].startswith("STAGED "):
        # The staging folder's path has spaces; the digest is the last word.
        staged, sha = lines[-1].removeprefix("STAGED ").rsplit(" ", 1)
    return r, lines, staged, sha


def error_of(r):
    """The probe's final "ERROR ..." text (it may span lines)."""
    text = r.stdout.replace("\r\n", "\n")
    at = text.rfind("ERROR ")
    assert at == 0 or (at > 0 and text[at - 1] == "\n"), r
    return text[at + len("ERROR "):].removesuffix("\n")


@pytest.fixture
def cleanup_staged(wine):
    yield
    for f in wine.staged_temp_files():
        f.unlink(missing_ok=True)


# ---- the download stage ------------------------------------------------------------------

def test_verified_download_is_staged_and_announced(wine, portal, cleanup_staged):
    data = build_bytes()
    sha = portal.set_build(data)
    r, lines, staged, got_sha = download(wine, portal.url)
    url = portal.url + BUILD_PATH
    assert r.rc == 0, r
    assert lines == [f"Downloading varo-agent.exe from {url}",
                     f"Verified SHA-256 against server version.json: {sha}",
                     f"STAGED {staged} {sha}"]
    assert got_sha == sha
    assert wine.unix_path(staged).read_bytes() == data
    name = staged.rsplit("\\", 1)[1]
    assert name.startswith("varo-agent-") and name.endswith(".exe")
    # The checksum file is asked for first; both requests carry the installer's User-Agent.
    assert [q["path"] for q in portal.requests] == [VERSION_PATH, BUILD_PATH]
    assert {q["headers"].get("User-Agent") for q in portal.requests} == {"varo-installer/0.1.0"}


@pytest.mark.parametrize("case", [
    # name, version.json (None: 404; "{sha}" filled in), build size, expected outcome over http
    ("404", None, 4096, "refused"),
    ("empty array", "[]", 4096, "refused"),
    ("upper-case digest", '{"sha256": "{SHA}"}', 4096, "verified"),
    ("digest with trailing newline", '{"sha256": "{sha}\\n"}', 4096, "mismatch"),
    ("other digest", '{"sha256": "' + "0" * 64 + '"}', 4096, "mismatch"),
    ("1023 bytes", '{"sha256": "{sha}"}', 1023, "too small"),
    ("1024 bytes", '{"sha256": "{sha}"}', 1024, "verified"),
], ids=lambda c: c[0])
def test_checksum_and_size_rules_over_plain_http(wine, portal, cleanup_staged, case):
    _, version_json, size, outcome = case
    data = build_bytes(size)
    sha = portal.set_build(data)
    portal.set_version_json(None if version_json is None else
                            version_json.replace("{sha}", sha).replace("{SHA}", sha.upper()))
    r, lines, staged, _ = download(wine, portal.url)
    url = portal.url + BUILD_PATH
    assert lines[0] == f"Downloading varo-agent.exe from {url}"
    if outcome == "verified":
        assert r.rc == 0, r
        assert lines[1] == f"Verified SHA-256 against server version.json: {sha}"
        return
    assert r.rc == 1 and staged is None, r
    message = error_of(r)
    assert r.stdout.replace("\r\n", "\n") == f"{lines[0]}\nERROR {message}\n", "nothing else is printed"
    if outcome == "refused":
        assert message == (
            f"refusing to install {url}: it was downloaded over plain HTTP and the server published no "
            "SHA-256 to verify it against, so nothing proves it is the server's build. Publish the "
            f"build's \"sha256\" in {portal.url + VERSION_PATH}, or give the installer an https:// "
            "server URL. Aborting before any install action.")
    elif outcome == "mismatch":
        published = "0" * 64 if case[0] == "other digest" else sha + "\n"
        assert message == (f"SHA-256 mismatch for varo-agent.exe: expected {published}, got {sha}. "
                           "Aborting before any install action.")
    else:
        assert message == (f"downloaded agent from {url} is only {size} bytes \u2014 the server may not "
                           "be serving the real binary")
    assert wine.staged_temp_files() == []


def test_trailing_slashes_give_one_slash_before_static(wine, portal, cleanup_staged):
    portal.set_build(build_bytes())
    r, lines, _, _ = download(wine, portal.url + "///")
    assert r.rc == 0, r
    assert lines[0] == f"Downloading varo-agent.exe from {portal.url}{BUILD_PATH}"
    assert [q["path"] for q in portal.requests] == [VERSION_PATH, BUILD_PATH]


def test_redirect_is_followed(wine, portal, cleanup_staged):
    data = build_bytes(5000, seed=9)
    sha = portal.set_build(b"x" * 2000)
    portal.set_version_json('{"sha256": "%s"}' % hashlib.sha256(data).hexdigest())
    portal.set_path("/mirror/agent.bin", data)
    portal.fault(BUILD_PATH, redirect_to="/mirror/agent.bin", status=302)
    r, lines, staged, got = download(wine, portal.url)
    assert r.rc == 0, r
    assert got == hashlib.sha256(data).hexdigest() != sha
    assert [q["path"] for q in portal.requests] == [VERSION_PATH, BUILD_PATH, "/mirror/agent.bin"]
    assert portal.requests[-1]["headers"].get("User-Agent") == "varo-installer/0.1.0"


def test_endless_redirects_stop_at_the_limit(wine, portal):
    portal.set_build(build_bytes())
    portal.fault(BUILD_PATH, redirect_to=BUILD_PATH, status=307)
    r, _, _, _ = download(wine, portal.url)
    url = portal.url + BUILD_PATH
    assert error_of(r) == f"GET {url}: error following redirect for url ({url}): too many redirects"
    assert len(portal.requests_to(BUILD_PATH)) == 11


@pytest.mark.parametrize("status,text", [
    (404, "HTTP status client error (404 Not Found)"),
    (503, "HTTP status server error (503 Service Unavailable)"),
])
def test_status_errors(wine, portal, status, text):
    portal.set_build(build_bytes())
    portal.fault(BUILD_PATH, status=status)
    r, _, _, _ = download(wine, portal.url)
    url = portal.url + BUILD_PATH
    assert error_of(r) == f"downloading {url}: {text} for url ({url})"


def test_truncated_body_is_a_body_error(wine, portal):
    data = build_bytes(8000)
    portal.set_build(data)
    portal.fault(BUILD_PATH, truncate=3000)
    r, _, _, _ = download(wine, portal.url)
    url = portal.url + BUILD_PATH
    assert error_of(r) == (f"reading body of {url}: error decoding response body for url ({url}): "
                           "request or response body error: connection closed after 3000 of 8000 bytes"), r


STAGING = r"C:\Program Files\Varo\staging"


def test_large_build_streams_into_the_staging_folder(wine, portal, cleanup_staged):
    # 192 MiB in distinct 1 MiB blocks: far more than one read, so the pieces must line up.
    block = build_bytes(1 << 20)
    data = b"".join(i.to_bytes(4, "little") + block[4:] for i in range(192))
    sha = portal.set_build(data)
    r, lines, staged, got_sha = download(wine, portal.url)
    assert r.rc == 0, r
    assert got_sha == sha and lines[1] == f"Verified SHA-256 against server version.json: {sha}"
    assert staged.lower().startswith(STAGING.lower() + "\\varo-agent-"), staged
    staged_file = wine.unix_path(staged)
    assert staged_file.stat().st_size == len(data)
    assert hashlib.sha256(staged_file.read_bytes()).hexdigest() == sha


def test_truncated_or_mismatched_build_leaves_nothing_staged(wine, portal, cleanup_staged):
    data = build_bytes(3 << 20)
    portal.set_build(data)
    portal.fault(BUILD_PATH, truncate=(1 << 20) + 5)
    r, _, staged, _ = download(wine, portal.url)
    url = portal.url + BUILD_PATH
    assert staged is None and error_of(r) == (
        f"reading body of {url}: error decoding response body for url ({url}): request or response body "
        f"error: connection closed after {(1 << 20) + 5} of {3 << 20} bytes"), r
    assert wine.staging_dir.is_dir() and list(wine.staging_dir.iterdir()) == []

    portal.clear_faults()
    portal.set_version_json('{"sha256": "' + "0" * 64 + '"}')
    r, _, staged, _ = download(wine, portal.url)
    assert staged is None and "SHA-256 mismatch" in error_of(r), r
    assert list(wine.staging_dir.iterdir()) == []


def test_stale_staged_downloads_are_swept(machine, probe):
    machine.staging_dir.mkdir(parents=True)
    stale = [machine.staging_dir / "varo-agent-1f40-17a2b3c4d5e6f708.exe",
             machine.staging_dir / "varo-agent-previous-1f40-17a2b3c4d5e6f709.exe"]
    for f in stale:
        f.write_bytes(b"half a build")
    r = machine.run(probe, ["cleanup"], timeout=120)
    assert r.rc == 0, r
    printed = r.stdout.replace("\r\n", "\n").splitlines()
    for f in stale:
        assert f"Removed stale staged download {STAGING}\\{f.name}" in printed, r
    assert machine.staging_dir.is_dir() and list(machine.staging_dir.iterdir()) == []


def test_total_timeout_bounds_the_exchange(wine, portal):
    portal.set_build(build_bytes())
    # The portal answers only once the probe has ended, however long the probe takes to start.
    release = threading.Event()
    portal.fault(BUILD_PATH, hold=release)
    try:
        r = probe(wine, "http_get", portal.url + BUILD_PATH, "1500")
    finally:
        release.set()
    assert r.rc == 3, r
    assert "FAILURE send" in r.stdout and "DETAIL operation timed out" in r.stdout, r


def test_total_timeout_covers_a_stalled_body(wine):
    """Headers arrive at once, then the body stops: the same deadline ends the body read."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    stop = threading.Event()

    def serve():
        conn, _ = listener.accept()
        with conn:
            conn.recv(65536)
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + b"x" * 100)
            stop.wait(30)

    t = threading.Thread(target=serve, daemon=True)
    t.start()
    try:
        url = f"http://127.0.0.1:{listener.getsockname()[1]}/static/x"
        r = probe(wine, "http_get", url, "2000")
    finally:
        stop.set()
        t.join(5)
        listener.close()
    assert r.rc == 3, r
    assert "FAILURE body" in r.stdout, r
    assert f"MESSAGE error decoding response body for url ({url})" in r.stdout, r
    assert "DETAIL request or response body error: operation timed out" in r.stdout, r


def test_unreachable_server(wine):
    r, _, _, _ = download(wine, "http://127.0.0.1:1")
    url = "http://127.0.0.1:1" + BUILD_PATH
    assert error_of(r).startswith(f"GET {url}: error sending request for url ({url}): "), r


# ---- proxies from the environment ------------------------------------------------------------

class _ForwardProxy:
    """A tiny HTTP forward proxy on 127.0.0.1 that records the absolute URLs it forwards."""

    def __init__(self, credentials: str | None = None):
        self.seen: list[str] = []
        self.authorizations: list[str | None] = []
        expected = "Basic " + base64.b64encode(credentials.encode()).decode() if credentials else None
        proxy = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                proxy.authorizations.append(self.headers.get("Proxy-Authorization"))
                if expected and self.headers.get("Proxy-Authorization") != expected:
                    body = b"proxy authentication required\n"
                    self.send_response(407)
                    self.send_header("Proxy-Authenticate", 'Basic realm="test-proxy"')
                    self.send_header("Content-Length", str(len(body)))
                    self.end_headers()
                    self.wfile.write(body)
                    return
                proxy.seen.append(self.path)
                request = urllib.request.Request(self.path, headers={
                    "User-Agent": self.headers.get("User-Agent", ""), "Via": "1.1 test-proxy"})
                opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
                try:
                    with opener.open(request, timeout=30) as resp:
                        status, body = resp.status, resp.read()
                except urllib.error.HTTPError as e:
                    status, body = e.code, e.read()
                self.send_response(status)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_CONNECT(self):
                proxy.seen.append("CONNECT " + self.path)
                host, port = self.path.rsplit(":", 1)
                upstream = socket.create_connection((host, int(port)), timeout=30)
                self.send_response(200, "Connection established")
                self.end_headers()
                sockets = [self.connection, upstream]
                try:
                    while True:
                        readable, _, _ = select.select(sockets, [], [], 30)
                        if not readable:
                            break
                        for sock in readable:
                            data = sock.recv(65536)
                            if not data:
                                return
                            (upstream if sock is self.connection else self.connection).sendall(data)
                finally:
                    upstream.close()
                    self.close_connection = True

        self.server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        # Named differently from the portal's 127.0.0.1: Wine's WinHTTP sends an origin-form
        # request line to a proxy whose host name equals the target's.
        self.url = f"http://localhost:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def forward_proxy():
    p = _ForwardProxy()
    yield p
    p.close()


def test_http_proxy_from_the_environment(wine, portal, forward_proxy, cleanup_staged):
    sha = portal.set_build(build_bytes())
    r, lines, _, got = download(wine, portal.url, env={"HTTP_PROXY": forward_proxy.url})
    assert r.rc == 0 and got == sha, r
    assert forward_proxy.seen == [portal.url + VERSION_PATH, portal.url + BUILD_PATH]
    assert all(q["headers"].get("Via") == "1.1 test-proxy" for q in portal.requests)
    assert {q["headers"].get("User-Agent") for q in portal.requests} == {"varo-installer/0.1.0"}


def test_proxy_credentials_from_the_url(wine, portal, cleanup_staged):
    proxy = _ForwardProxy(credentials="svc@corp:p:ss")
    try:
        sha = portal.set_build(build_bytes())
        with_credentials = proxy.url.replace("http://", "http://svc%40corp:p%3Ass@")
        r, _, _, got = download(wine, portal.url, env={"HTTP_PROXY": with_credentials})
        assert r.rc == 0 and got == sha, r
        assert proxy.seen == [portal.url + VERSION_PATH, portal.url + BUILD_PATH]
        # Without credentials the proxy's refusal is the build's status error.
        r, _, _, _ = download(wine, portal.url, env={"HTTP_PROXY": proxy.url})
        url = portal.url + BUILD_PATH
        assert error_of(r) == (f"downloading {url}: HTTP status client error (407 Proxy Authentication "
                               f"Required) for url ({url})"), r
    finally:
        proxy.close()


def test_no_proxy_bypasses_the_proxy(wine, portal, forward_proxy, cleanup_staged):
    portal.set_build(build_bytes())
    r, _, _, _ = download(wine, portal.url, env={"http_proxy": forward_proxy.url, "NO_PROXY": "localhost,127.0.0.1"})
    assert r.rc == 0, r
    assert forward_proxy.seen == []
    assert [q["path"] for q in portal.requests] == [VERSION_PATH, BUILD_PATH]
    assert not any("Via" in q["headers"] for q in portal.requests)


def test_all_proxy_is_used_and_an_unusable_one_is_an_error(wine, portal):
    portal.set_build(build_bytes())
    url = portal.url + BUILD_PATH
    r = probe(wine, "http_get", url, env={"ALL_PROXY": "http://localhost:1"})
    assert "FAILURE send" in r.stdout, r  # the dead proxy was really asked
    r = probe(wine, "http_get", url, env={"ALL_PROXY": "socks5://127.0.0.1:1080"})
    # Windows environment names are case-insensitive; the lookup names the spelling it asked for.
    assert "FAILURE build" in r.stdout and "all_proxy names a socks5 proxy" in r.stdout.lower(), r
    assert portal.requests == []


# ---- the machine-wide WinHTTP proxy (netsh winhttp set proxy) --------------------------------

CONNECTIONS_KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Internet Settings\Connections"


def winhttp_settings(servers: str, bypass: str) -> str:
    """The WinHttpSettings value as `netsh winhttp set proxy` writes it, in reg.exe's hex form:
    a header (0x18, 0, flags "direct | proxy"), then the server list and the bypass list, each an
    ANSI string after its 32-bit length."""
    def counted(text: str) -> bytes:
        data = text.encode("ascii")
        return len(data).to_bytes(4, "little") + data
    header = b"".join(n.to_bytes(4, "little") for n in (0x18, 0, 3))
    return (header + counted(servers) + counted(bypass)).hex()


@pytest.fixture
def machine_proxy(wine):
    """Sets the machine's WinHTTP proxy in the prefix (where WinHttpGetDefaultProxyConfiguration
    reads it) and removes it afterwards."""
    def set_proxy(servers: str, bypass: str = "") -> None:
        r = wine.run("reg.exe", ["add", CONNECTIONS_KEY, "/v", "WinHttpSettings", "/t", "REG_BINARY",
                                 "/d", winhttp_settings(servers, bypass), "/f"], timeout=60)
        assert r.rc == 0, r
    yield set_proxy
    wine.run("reg.exe", ["delete", CONNECTIONS_KEY, "/v", "WinHttpSettings", "/f"], timeout=60)


def test_machine_proxy_without_variables(wine, portal, forward_proxy, machine_proxy, cleanup_staged):
    sha = portal.set_build(build_bytes())
    # Loopback targets bypass a machine proxy unless its list says otherwise, as on Windows.
    machine_proxy(forward_proxy.url.removeprefix("http://"), "<local>;<-loopback>")
    r, _, _, got = download(wine, portal.url)
    assert r.rc == 0 and got == sha, r
    assert forward_proxy.seen == [portal.url + VERSION_PATH, portal.url + BUILD_PATH]
    assert all(q["headers"].get("Via") == "1.1 test-proxy" for q in portal.requests)


def test_machine_proxy_bypass_list(wine, portal, forward_proxy, machine_proxy, cleanup_staged):
    portal.set_build(build_bytes())
    port = forward_proxy.url.rsplit(":", 1)[1]
    for bypass in ("", "<-loopback>;127.0.0.*", f"<-loopback> 127.0.0.1:{portal.port}"):
        forward_proxy.seen.clear()
        portal.requests.clear()
        machine_proxy(f"http=localhost:{port}", bypass)
        r, _, _, _ = download(wine, portal.url)
        assert r.rc == 0, (bypass, r)
        assert forward_proxy.seen == [], bypass
        assert not any("Via" in q["headers"] for q in portal.requests), bypass


def test_proxy_variables_beat_the_machine_proxy(wine, portal, forward_proxy, machine_proxy, cleanup_staged):
    sha = portal.set_build(build_bytes())
    machine_proxy("localhost:1", "<-loopback>")  # a dead proxy: used, the download would fail
    r, _, _, got = download(wine, portal.url, env={"HTTP_PROXY": forward_proxy.url})
    assert r.rc == 0 and got == sha, r
    assert forward_proxy.seen == [portal.url + VERSION_PATH, portal.url + BUILD_PATH]
    forward_proxy.seen.clear()
    r, _, _, _ = download(wine, portal.url, env={"NO_PROXY": "127.0.0.1"})
    assert r.rc == 0, r
    # And without them the dead machine proxy is really asked.
    r = probe(wine, "http_get", portal.url + BUILD_PATH)
    assert "FAILURE send" in r.stdout, r


# ---- HTTPS with the built-in roots ---------------------------------------------------------

@pytest.fixture
def ca(wine):
    d = wine.build / "e2e-ca"
    if not (d / "ca.pem").exists():
        pytest.skip(f"no test authority in {d} (the build must be configured with VARO_TEST_ROOT_CA)")
    return d


# Wine's certificate policy matches DNS names only, not IP addresses, so the HTTPS portal is
# addressed as localhost (its certificate names both).
def test_https_with_the_test_authority(wine, portal_factory, ca, cleanup_staged):
    for _ in range(1):
        portal = portal_factory(cert=str(ca / "server.pem"), key=str(ca / "server.key"), url_host="localhost")
        data = build_bytes(3000, seed=3)
        sha = portal.set_build(data, publish_sha=False)
        r, lines, staged, got = download(wine, portal.url)
        assert r.rc == 0, r
        # Over HTTPS the certificate authenticates the server: no digest is needed.
        assert lines[1] == "Note: server did not publish version.json; skipping SHA-256 verification (3000 bytes downloaded)."
        assert got == sha


def test_https_chain_through_an_intermediate(wine, portal_factory, ca, cleanup_staged):
    """Real portals send their leaf with an intermediate; only the root is built in."""
    if not (ca / "chained.pem").exists():
        pytest.skip("test authority made before intermediates were added; rerun make_test_ca.py")
    portal = portal_factory(cert=str(ca / "chained.pem"), key=str(ca / "chained.key"), url_host="localhost")
    sha = portal.set_build(build_bytes(2048, seed=5))
    r, lines, _, got = download(wine, portal.url)
    assert r.rc == 0, r
    assert lines[1] == f"Verified SHA-256 against server version.json: {sha}"


def test_https_through_the_proxy(wine, portal_factory, ca, forward_proxy, cleanup_staged):
    """HTTPS goes through HTTPS_PROXY as a tunnel; the certificate is still the portal's own.
    (Wine writes the request line inside the tunnel in absolute form; the portal accepts both.)"""
    portal = portal_factory(cert=str(ca / "server.pem"), key=str(ca / "server.key"), url_host="localhost")
    sha = portal.set_build(build_bytes())
    proxy_url = forward_proxy.url.replace("localhost", "127.0.0.1")  # named unlike the portal
    r, _, _, got = download(wine, portal.url, env={"HTTPS_PROXY": proxy_url})
    assert r.rc == 0 and got == sha, r
    assert forward_proxy.seen and all(s == f"CONNECT localhost:{portal.port}" for s in forward_proxy.seen)


def test_https_leaf_without_its_intermediate_is_refused(wine, portal_factory, ca, tmp_path):
    if not (ca / "chained.pem").exists():
        pytest.skip("test authority made before intermediates were added; rerun make_test_ca.py")
    pem = (ca / "chained.pem").read_text()
    leaf = tmp_path / "leaf.pem"
    leaf.write_text(pem[: pem.index("-----END CERTIFICATE-----") + len("-----END CERTIFICATE-----")] + "\n")
    portal = portal_factory(cert=str(leaf), key=str(ca / "chained.key"), url_host="localhost")
    portal.set_build(build_bytes())
    r, _, staged, _ = download(wine, portal.url)
    assert r.rc == 1 and staged is None, r
    url = portal.url + BUILD_PATH
    assert error_of(r).startswith(f"GET {url}: error sending request for url ({url}): certificate "), r


# WinHTTP refuses an expired or wrong-host certificate in the handshake itself; Wine then keeps
# no certificate to say which, so the generic handshake text is accepted beside the precise one.
HANDSHAKE_REFUSED = ("TLS handshake failed; the server's certificate was rejected (expired, not yet valid, "
                     "or not issued for localhost): ")


@pytest.mark.parametrize("cert,reason", [
    ("selfsigned", "certificate is not issued by a trusted authority"),
    ("wronghost", "certificate is not valid for localhost"),
    ("expired", "certificate has expired or is not yet valid"),
])
def test_https_certificate_refusals(wine, portal_factory, ca, cert, reason, cleanup_staged):
    portal = portal_factory(cert=str(ca / f"{cert}.pem"), key=str(ca / f"{cert}.key"), url_host="localhost")
    portal.set_build(build_bytes(), publish_sha=False)
    r, lines, staged, _ = download(wine, portal.url)
    url = portal.url + BUILD_PATH
    assert r.rc == 1 and staged is None, r
    prefix = f"GET {url}: error sending request for url ({url}): "
    message = error_of(r)
    assert message == prefix + reason or message.startswith(prefix + HANDSHAKE_REFUSED), message
    assert wine.staged_temp_files() == []


def test_https_never_redirects_to_plain_http(wine, portal_factory, portal, ca):
    secure = portal_factory(cert=str(ca / "server.pem"), key=str(ca / "server.key"), url_host="localhost")
    secure.set_build(build_bytes())
    portal.set_build(build_bytes())
    secure.fault(BUILD_PATH, redirect_to=portal.url + BUILD_PATH)
    r, _, _, _ = download(wine, secure.url)
    url = secure.url + BUILD_PATH
    assert error_of(r) == (f"GET {url}: error following redirect for url ({url}): refusing to follow a "
                           f"redirect from https to {portal.url + BUILD_PATH}")
    assert portal.requests == []


# ---- files and placement -----------------------------------------------------------------------

def test_sha256_vectors_with_bcrypt(wine, tmp_path):
    vectors = {
        b"": "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
        b"abc": "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
        b"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq":
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
        b"a" * 1_000_000: "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0",
    }
    for i, (data, digest) in enumerate(vectors.items()):
        f = tmp_path / f"v{i}.bin"
        f.write_bytes(data)
        r = probe(wine, "sha256", wine.windows_path(f))
        assert r.stdout.strip() == digest, r


def test_file_operations(machine, tmp_path):
    d = machine.install_dir
    d.mkdir(parents=True, exist_ok=True)
    a, b = r"C:\Program Files\Varo\a.bin", r"C:\Program Files\Varo\b.bin"
    assert probe(machine, "file_op", "write", a, "first").stdout.strip() == "OK"
    assert (d / "a.bin").read_bytes() == b"first"
    (d / "b.bin").write_bytes(b"old")
    assert probe(machine, "file_op", "copy", a, b).stdout.strip() == "OK"
    assert (d / "b.bin").read_bytes() == b"first"
    (d / "b.bin").write_bytes(b"old again")
    assert probe(machine, "file_op", "rename", a, b).stdout.strip() == "OK"
    assert (d / "b.bin").read_bytes() == b"first" and not (d / "a.bin").exists()
    # The OS's own text of the error comes back (Wine words it differently from Windows).
    r = probe(machine, "file_op", "rename", a, b)
    assert r.stdout.startswith("ERROR ") and r.stdout.strip().endswith("(os error 2)"), r
    assert probe(machine, "file_op", "delete", b).stdout.strip() == "OK"
    r = probe(machine, "file_op", "delete", b)
    assert r.stdout.startswith("ERROR ") and r.stdout.strip().endswith("(os error 2)"), r


def test_placement_outlasts_a_locked_target(machine, tmp_path):
    machine.install_dir.mkdir(parents=True, exist_ok=True)
    target = machine.install_dir / "varo-agent.exe"
    target.write_bytes(b"old build")
    source = tmp_path / "staged.exe"
    source.write_bytes(b"new build" * 200)
    # Held until the placement has reported a failed attempt, then let go: the retry is seen
    # however long the probe takes to start.
    with machine.held(AGENT):
        placing = machine.spawn(machine.winbed / "varo-probe.exe",
                                ["place", machine.windows_path(source), AGENT, BACKUP])
        deadline = time.monotonic() + 120
        while f"WARN move to {AGENT} failed; retrying after 2s attempt=1 " not in machine.installer_log():
            assert time.monotonic() < deadline and placing.proc.poll() is None, "no failed attempt while held"
            time.sleep(0.1)
    r = placing.finish(timeout=120)
    assert r.rc == 0, r
    out = [l for l in r.stdout.replace("\r\n", "\n").splitlines() if "WARN" not in l]
    # The staged build is renamed over the target through its own handle once the holder lets go.
    moved = [l for l in out if l.startswith(f"Moved {AGENT}.staged to {AGENT} on attempt ")]
    assert len(moved) == 1 and int(moved[0].rsplit(" ", 1)[1]) >= 2, r
    assert target.read_bytes() == source.read_bytes()
    log = machine.installer_log()
    attempts = int(moved[0].rsplit(" ", 1)[1])
    for n in range(1, attempts):
        assert f"WARN move to {AGENT} failed; retrying after 2s attempt={n} attempts=10 error=" in log, log


def test_verify_placed_binary(machine, tmp_path):
    machine.install_dir.mkdir(parents=True, exist_ok=True)
    (machine.install_dir / "varo-agent.exe").write_bytes(b"placed")
    good = hashlib.sha256(b"placed").hexdigest()
    assert probe(machine, "verify_placed", AGENT, good.upper()).stdout.strip() == "OK"
    other = hashlib.sha256(b"verified").hexdigest()
    r = probe(machine, "verify_placed", AGENT, other)
    assert r.stdout.strip() == (f"ERROR the file placed at {AGENT} is not the verified download "
                                f"(SHA-256 expected {other}, found {good}); refusing to run it")


# ---- enrollment and the service ------------------------------------------------------------------

def place_agent(machine, data: bytes):
    machine.install_dir.mkdir(parents=True, exist_ok=True)
    (machine.install_dir / "varo-agent.exe").write_bytes(data)


def test_real_enrollment(machine, agent_build):
    place_agent(machine, agent_build(enroll_exit=0))
    r = probe(machine, "enroll", AGENT, "http://127.0.0.1:9", "KEY-123", "ad_hoc")
    assert r.stdout.strip() == "OK", r
    assert probe(machine, "support_mode", CONFIG).stdout.strip() == '"ad_hoc"'


def test_failed_enrollment_shows_both_streams(machine, agent_build):
    place_agent(machine, agent_build(enroll_exit=3, enroll_stdout="contacting portal", enroll_stderr="invalid key"))
    r = probe(machine, "enroll", AGENT, "http://127.0.0.1:9", "BAD", "persistent")
    assert r.rc == 1, r
    text = r.stdout.replace("\r\n", "\n")
    assert text.startswith("ERROR varo-agent enroll exited with code 3\ncontacting portal"), r
    assert "\ninvalid key" in text, r


def test_service_registered_started_and_reported_with_its_pid(machine, agent_build):
    place_agent(machine, agent_build(service="run"))
    r = probe(machine, "register_start", AGENT, timeout=120)
    assert r.rc == 0, r
    state, pid = machine.service_state()
    assert state == "RUNNING" and pid
    lines = r.stdout.replace("\r\n", "\n").splitlines()
    assert lines == ["Registered service 'VaroAgent'", "Started service 'VaroAgent'",
                     f"Service 'VaroAgent' is running as PID {pid}.", f"RUNNING {pid}"]


def test_build_that_never_runs_is_reported_with_the_waits_text(machine, agent_build):
    # Under Wine a build that never reports makes StartService fail (1053); one that reports
    # RUNNING and stops with an error at once is the bad build that reaches the startup check
    # (StartService returns on the first report, the first poll comes after sc.exe has exited).
    place_agent(machine, agent_build(service="run_then_stop", stop_after_ms=0, service_exit_code=1))
    r = probe(machine, "register_start", AGENT, timeout=120)
    lines = r.stdout.replace("\r\n", "\n").splitlines()
    assert lines[:2] == ["Registered service 'VaroAgent'", "Started service 'VaroAgent'"], r
    failed = [l for l in lines if l.startswith("Startup verification failed: ")]
    assert r.rc == 2 and len(failed) == 1, r
    assert failed[0] == ("Startup verification failed: service 'VaroAgent' did not reach RUNNING within "
                         "15 s (last status: Some(\"STOPPED\"), pid: None)"), r
