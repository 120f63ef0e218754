"""Builds of the test agent: varo-agent.exe with its behaviour script appended as a trailer
(lines "key=value" with percent-encoded values, a little-endian 64-bit length, and the magic
"VARO_AGENT_SCRIPT1"; read by tests/winbed/varo-agent/agent.cc)."""

from __future__ import annotations

import struct
import urllib.parse
from pathlib import Path

MAGIC = b"VARO_AGENT_SCRIPT1"
SERVICE_MODES = ("run", "exit", "hang", "start_pending", "run_then_stop", "run_then_die", "ignore_stop")


def _text(value) -> str:
    if isinstance(value, bool):
        return "1" if value else "0"
    if value is None:
        return "null"
    return str(value)


def agent_build(agent_exe: Path, **script) -> bytes:
    """The agent's bytes with `script` attached. Keys: version, service (one of SERVICE_MODES),
    service_exit_code, stop_after_ms, stop_delay_ms, enroll_exit, enroll_stdout, enroll_stderr,
    enroll_delay_ms, enroll_write_config, toml_support_mode, spawn_child, hold_exe,
    operator_name, log_lines, leak_key, enroll_hold_file, stop_hold_file."""
    mode = script.get("service", "run")
    if mode not in SERVICE_MODES:
        raise ValueError(f"unknown service mode {mode!r}; one of {SERVICE_MODES}")
    script.setdefault("version", "1")
    lines = "".join(f"{k}={urllib.parse.quote(_text(v), safe='')}\n" for k, v in script.items())
    trailer = lines.encode()
    return Path(agent_exe).read_bytes() + trailer + struct.pack("<Q", len(trailer)) + MAGIC


FIXED_FILE_INFO = struct.pack("<I", 0xFEEF04BD)


def with_file_version(data: bytes, version: str) -> bytes:
    """The agent's bytes with the FileVersion of its version resource (the VS_FIXEDFILEINFO
    numbers the installer orders) set to `version`, "a.b.c.d". Before signing: the resource
    section is inside the Authenticode digest."""
    parts = [int(p) for p in version.split(".")]
    parts += [0] * (4 - len(parts))
    at = data.index(FIXED_FILE_INFO)
    ms, ls = (parts[0] << 16) | parts[1], (parts[2] << 16) | parts[3]
    return data[: at + 8] + struct.pack("<II", ms, ls) + data[at + 16 :]


def read_script(data: bytes) -> dict | None:
    """The script attached to an agent build, or None."""
    if not data.endswith(MAGIC):
        return None
    (length,) = struct.unpack("<Q", data[-len(MAGIC) - 8 : -len(MAGIC)])
    text = data[-len(MAGIC) - 8 - length : -len(MAGIC) - 8].decode()
    return {k: urllib.parse.unquote(v) for k, v in (l.split("=", 1) for l in text.splitlines() if "=" in l)}
