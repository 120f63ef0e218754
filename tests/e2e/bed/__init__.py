"""The Windows test bed under Wine: prefix and runs (wine), test portal (portal), test agent
builds (agent), stamped installers (stamp), X display and screenshots (display)."""

from .agent import agent_build, read_script, with_file_version
from .display import ARTIFACTS, Display
from .portal import BUILD_PATH, PREVIOUS_PATH, VERSION_PATH, Portal
from .stamp import FOREIGN_KEY, PORTAL_KEY, payload_signature, signed_version_json, stamped
from .wine import SERVICE, BedNotReady, RunResult, Spawned, Wine, own_prefix, parse_queryex, parse_tasklist_csv, session_prefix, template_prefix

__all__ = [
    "agent_build", "read_script", "with_file_version", "signed_version_json", "ARTIFACTS", "Display", "BUILD_PATH", "PREVIOUS_PATH", "VERSION_PATH",
    "Portal", "stamped", "payload_signature", "PORTAL_KEY", "FOREIGN_KEY", "SERVICE", "BedNotReady", "RunResult", "Spawned", "Wine", "parse_queryex",
    "parse_tasklist_csv", "own_prefix", "session_prefix", "template_prefix",
]
