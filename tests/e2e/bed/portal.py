"""The test portal: an HTTP(S) server on 127.0.0.1 serving the three agent endpoints, with
per-test faults and a log of the requests it received."""

from __future__ import annotations

import hashlib
import http.server
import json
import ssl
import threading
import time
from dataclasses import dataclass

from .stamp import signed_version_json

BASE = "/static/downloads/varo-agent/windows"
BUILD_PATH = BASE + "/varo-agent.exe"
VERSION_PATH = BASE + "/version.json"
PREVIOUS_PATH = BASE + "/previous/varo-agent.exe"


@dataclass
class Fault:
    status: int | None = None
    delay: float | None = None
    truncate: int | None = None  # bytes actually sent; Content-Length still announces all
    redirect_to: str | None = None
    times: int | None = None  # how many requests the fault applies to (None: all)
    hold: threading.Event | None = None  # no answer until the test sets it (or the portal closes)
    # With `hold`: the headers and this many bytes of the body go first, then nothing more until
    # the test sets `hold`; `stalled` is set once they are sent.
    stall_at: int | None = None
    stalled: threading.Event | None = None


class Portal:
    def __init__(self, host: str = "127.0.0.1", cert: str | None = None, key: str | None = None,
                 url_host: str | None = None):
        self._lock = threading.Lock()
        self._files: dict[str, bytes | None] = {BUILD_PATH: None, VERSION_PATH: None, PREVIOUS_PATH: None}
        self._extra: dict[str, tuple[bytes, str]] = {}
        self._faults: list[tuple[str, Fault]] = []
        self.requests: list[dict] = []
        self._closed = False
        portal = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):  # keep pytest output clean
                pass

            def do_GET(self):
                portal._serve(self)

            def do_HEAD(self):
                portal._serve(self, head=True)

        self._server = http.server.ThreadingHTTPServer((host, 0), Handler)
        self._server.daemon_threads = True
        scheme = "http"
        if cert:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(cert, key)
            self._server.socket = ctx.wrap_socket(self._server.socket, server_side=True)
            scheme = "https"
        self.port = self._server.server_address[1]
        self.url = f"{scheme}://{url_host or host}:{self.port}"
        self._thread = threading.Thread(target=self._server.serve_forever, name="test-portal", daemon=True)
        self._thread.start()

    # ---- content ----------------------------------------------------------------------

    def set_build(self, data: bytes, publish_sha: bool = True, version: str = "2.0.0") -> str:
        """Serves `data` as the current build; publishes its SHA-256 in version.json unless told
        not to (then version.json answers 404), with its ordered `version` and an expiry a day
        ahead, signed for the role "current" with the test portal key, as the portal does.
        Returns the digest."""
        sha = hashlib.sha256(data).hexdigest()
        with self._lock:
            self._files[BUILD_PATH] = data
            self._files[VERSION_PATH] = json.dumps(signed_version_json(sha, version)).encode() if publish_sha else None
        return sha

    def set_previous(self, data: bytes | None) -> None:
        with self._lock:
            self._files[PREVIOUS_PATH] = data

    def set_version_json(self, text: str | bytes | None) -> None:
        """Replaces version.json verbatim; None makes it answer 404."""
        with self._lock:
            self._files[VERSION_PATH] = text.encode() if isinstance(text, str) else text

    def set_path(self, path: str, data: bytes, content_type: str = "application/octet-stream") -> None:
        """Serves any other path (redirect targets, for instance)."""
        with self._lock:
            self._extra[path] = (data, content_type)

    def fault(self, path_suffix: str, status: int | None = None, delay: float | None = None,
              truncate: int | None = None, redirect_to: str | None = None, times: int | None = None,
              hold: threading.Event | None = None, stall_at: int | None = None,
              stalled: threading.Event | None = None) -> None:
        """Applies to every request whose path ends with `path_suffix` (the latest fault set for
        a path wins). `redirect_to` may be a path on this portal or a full URL. `hold` keeps the
        answer back until the test sets it: a server that stays silent for exactly as long as
        the test needs, whatever the machine's load."""
        with self._lock:
            self._faults.insert(0, (path_suffix, Fault(status, delay, truncate, redirect_to, times, hold, stall_at,
                                                        stalled)))

    def clear_faults(self) -> None:
        with self._lock:
            self._faults.clear()

    def requests_to(self, path_suffix: str) -> list[dict]:
        with self._lock:
            return [r for r in self.requests if r["path"].endswith(path_suffix)]

    def close(self) -> None:
        if self._closed:
            return
        self._closed = True
        with self._lock:
            for _, f in self._faults:
                if f.hold:
                    f.hold.set()
        self._server.shutdown()
        self._server.server_close()
        self._thread.join(timeout=10)

    # ---- serving ----------------------------------------------------------------------

    def _serve(self, h: http.server.BaseHTTPRequestHandler, head: bool = False) -> None:
        path = h.path.split("?", 1)[0]
        if "://" in path:  # absolute-form, which servers must accept (RFC 9112 3.2.2)
            path = "/" + path.split("://", 1)[1].partition("/")[2]
        with self._lock:
            self.requests.append({"method": h.command, "path": h.path, "headers": dict(h.headers.items()),
                                  "time": time.time()})
            fault = None
            for suffix, f in self._faults:
                if path.endswith(suffix) and (f.times is None or f.times > 0):
                    if f.times is not None:
                        f.times -= 1
                    fault = f
                    break
            if path in self._files:
                body = self._files[path]
                ctype = "application/json" if path.endswith(".json") else "application/octet-stream"
            elif path in self._extra:
                body, ctype = self._extra[path]
            else:
                body, ctype = None, "text/plain"
        try:
            if fault and fault.delay:
                time.sleep(fault.delay)
            if fault and fault.hold and fault.stall_at is not None and body is not None:
                # A body that stops in the middle: the client has part of the build and waits.
                h.send_response(200)
                h.send_header("Content-Type", ctype)
                h.send_header("Content-Length", str(len(body)))
                h.end_headers()
                if not head:
                    h.wfile.write(body[: fault.stall_at])
                    h.wfile.flush()
                if fault.stalled:
                    fault.stalled.set()
                fault.hold.wait(600)
                if not head:
                    h.wfile.write(body[fault.stall_at:])
                    h.wfile.flush()
                return
            if fault and fault.hold:
                fault.hold.wait(600)
            if fault and fault.redirect_to:
                target = fault.redirect_to
                if target.startswith("/"):
                    target = self.url + target
                self._reply(h, fault.status or 302, b"", "text/plain", head, {"Location": target})
                return
            if fault and fault.status:
                self._reply(h, fault.status, f"status {fault.status} from the test portal\n".encode(),
                            "text/plain", head)
                return
            if body is None:
                self._reply(h, 404, b"not found\n", "text/plain", head)
                return
            if fault and fault.truncate is not None:
                h.send_response(200)
                h.send_header("Content-Type", ctype)
                h.send_header("Content-Length", str(len(body)))
                h.send_header("Connection", "close")
                h.end_headers()
                if not head:
                    h.wfile.write(body[: fault.truncate])
                    h.wfile.flush()
                h.close_connection = True
                return
            self._reply(h, 200, body, ctype, head)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            h.close_connection = True

    @staticmethod
    def _reply(h, status: int, body: bytes, ctype: str, head: bool, headers: dict | None = None) -> None:
        h.send_response(status)
        h.send_header("Content-Type", ctype)
        h.send_header("Content-Length", str(len(body)))
        for k, v in (headers or {}).items():
            h.send_header(k, v)
        h.end_headers()
        if not head:
            h.wfile.write(body)
