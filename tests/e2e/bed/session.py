"""Runs a command on a Windows machine of the bed, for scripts: a Wine prefix of its own (made
when missing) with the stand-ins installed and one Wine server, a private X display, and the
test portal serving the test agent (build 2, and build 1 as the previous build).

    PYTHONPATH=tests/e2e python3 -m bed.session --build <build root> --prefix <prefix> \
        [--template <prefix>] [--fresh] -- COMMAND [ARG...]

The command runs with the machine's Wine environment (WINEPREFIX, WINEDLLOVERRIDES, DISPLAY, ...)
and VARO_PORTAL_URL; `bash` as the command gives a shell on the machine. When it ends, the agent
service is stopped, then the Wine server, the portal and the display go. Exits with the
command's status."""

from __future__ import annotations

import argparse
import contextlib
import signal
import subprocess
import sys
from pathlib import Path

from .display import Display
from .serve import agent_portal
from .wine import BedNotReady, Wine


def _end(child: subprocess.Popen) -> None:
    if child.poll() is None:
        child.terminate()
        try:
            child.wait(timeout=30)
        except subprocess.TimeoutExpired:
            child.kill()
            child.wait()


def run(build: Path, prefix: Path, command: list[str], fresh: bool = False, template: Path | None = None) -> int:
    with contextlib.ExitStack() as stack:
        # Every program of the machine opens this display, never the caller's: the Wine desktop
        # takes its size from the display of the session's first program, so a window centres
        # on the screen it is shown on only when all of them share it.
        display = Display()
        stack.callback(display.close)
        wine = Wine(build, prefix=prefix.resolve(), display=display.name,
                    template=template.resolve() if template else None)
        try:
            wine.check_built()
        except BedNotReady as e:
            print(e, file=sys.stderr)
            return 1
        if not wine.prefix_made:
            print(f"== making the Wine prefix {wine.prefix}", flush=True)
        stack.callback(wine.stop)
        wine.start()
        # An automatic-start service is stopped before the server ends it.
        stack.callback(wine.stop_service)
        if fresh:
            wine.reset()

        print("== starting the test portal", flush=True)
        portal = agent_portal(wine.winbed / "varo-agent.exe", version="2", previous_version="1")
        stack.callback(portal.close)
        print(f"portal: {portal.url}", flush=True)

        child = subprocess.Popen(command, env=wine.env({"VARO_PORTAL_URL": portal.url}))
        stack.callback(_end, child)
        return child.wait()


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(prog="python3 -m bed.session", description=__doc__.splitlines()[0])
    ap.add_argument("--build", required=True, type=Path, help="the build root (its win/ and native/ trees)")
    ap.add_argument("--prefix", required=True, type=Path, help="the machine's Wine prefix")
    ap.add_argument("--template", type=Path,
                    help="a missing prefix is made as a copy of this one (made first when missing)")
    ap.add_argument("--fresh", action="store_true",
                    help="start from a machine where the agent was never installed")
    ap.add_argument("command", nargs=argparse.REMAINDER, help="-- COMMAND [ARG...]")
    args = ap.parse_args(argv)
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not command:
        ap.error("no command to run")
    # A terminated or interrupted job still takes down what it started (the command itself gets
    # the interrupt from the terminal too).
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(128 + signal.SIGTERM))
    try:
        return run(args.build, args.prefix, command, args.fresh, args.template)
    except KeyboardInterrupt:
        return 128 + signal.SIGINT


if __name__ == "__main__":
    sys.exit(main())
