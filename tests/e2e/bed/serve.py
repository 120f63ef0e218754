"""Runs a test portal on its own, for scripts: serves the test agent (with a behaviour script)
as the current build, publishes its SHA-256, and optionally a previous build.

    cd tests/e2e && python3 -m bed.serve --agent <build>/win/winbed/varo-agent.exe \
        [--version 2] [--service run] [--previous-version 1] [--url-file PATH]

Prints the portal URL on the first line of standard output (and writes it to --url-file), then
serves until it receives SIGTERM or SIGINT."""

from __future__ import annotations

import argparse
import hashlib
import json
import signal
import sys
import threading
from pathlib import Path

from .agent import SERVICE_MODES, agent_build
from .portal import PREVIOUS_PATH, Portal


def agent_portal(agent: Path, version: str = "2", service: str = "run",
                 previous_version: str | None = None) -> Portal:
    """A portal serving the test agent as the current build (its SHA-256 published) and, when
    `previous_version` is given, a previous build with its own version.json."""
    portal = Portal()
    portal.set_build(agent_build(agent, version=version, service=service))
    if previous_version:
        previous = agent_build(agent, version=previous_version)
        portal.set_previous(previous)
        digest = hashlib.sha256(previous).hexdigest()
        portal.set_path(PREVIOUS_PATH.rsplit("/", 1)[0] + "/version.json",
                        json.dumps({"sha256": digest}).encode(), "application/json")
    return portal


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(prog="python3 -m bed.serve", description=__doc__.splitlines()[0])
    ap.add_argument("--agent", required=True, type=Path, help="the test agent varo-agent.exe")
    ap.add_argument("--version", default="2", help="version of the current build")
    ap.add_argument("--service", default="run", choices=SERVICE_MODES, help="how the current build runs")
    ap.add_argument("--previous-version", help="also serve a previous build with this version")
    ap.add_argument("--url-file", type=Path, help="write the portal URL here once it listens")
    args = ap.parse_args(argv)

    portal = agent_portal(args.agent, args.version, args.service, args.previous_version)
    done = threading.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: done.set())
    print(portal.url, flush=True)
    if args.url_file:
        args.url_file.write_text(portal.url + "\n")
    done.wait()
    portal.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
