"""The Wine side of the test bed: one prefix and one Wine server for the whole session, the
stand-ins for sc.exe, tasklist.exe, taskkill.exe and powershell.exe installed in it, runs of
Windows programs with their output in files, and readers of the machine's state."""

from __future__ import annotations

import contextlib
import dataclasses
import fcntl
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
from pathlib import Path, PureWindowsPath

STAND_INS = ("sc", "tasklist", "taskkill", "powershell", "schtasks")
# Without the override Wine loads its builtin tools even when a real PE lies in system32. mscoree
# and mshtml are disabled so that making a prefix never stops at the Mono/Gecko install dialogs.
DLL_OVERRIDES = "sc.exe,tasklist.exe,taskkill.exe,powershell.exe,schtasks.exe=n;mscoree,mshtml="
SERVICE = "VaroAgent"
END_SESSION_TASK = "VaroEndSupportSession"
RUN_KEY = r"HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\Run"
# Processes of Wine itself that the reset leaves alone.
WINE_PROCESSES = {
    "services.exe", "winedevice.exe", "plugplay.exe", "explorer.exe", "rpcss.exe", "svchost.exe",
    "conhost.exe", "start.exe", "wineboot.exe", "tasklist.exe", "taskkill.exe", "rundll32.exe",
    "winemenubuilder.exe", "mscorsvw.exe", "iexplore.exe",
}


def session_prefix(build: Path) -> Path:
    """The prefix of the session's machine. Each worker of a parallel run (pytest-xdist) has one of
    its own, with its own Wine server: two servers on one prefix are two machines fighting over
    the same files."""
    worker = os.environ.get("PYTEST_XDIST_WORKER")
    return Path(build) / (f"e2e-prefix-{worker}" if worker else "e2e-prefix")


def template_prefix(build: Path) -> Path:
    """The prefix that the bed's machines are copies of (Wine.template)."""
    return Path(build) / "e2e-prefix-template"


def own_prefix(build: Path, name: str) -> Path:
    """A prefix for a module that starts and stops Wine servers of its own (the DPI tests, the
    machine for scripts), beside the session's, whose server runs throughout. Named after its
    user: a module runs on one worker as a whole, so no two workers ever share one."""
    return Path(build) / f"e2e-prefix-{name}"


@dataclasses.dataclass
class RunResult:
    rc: int  # as Linux sees it: the Windows exit code modulo 256
    stdout: str
    stderr: str
    elapsed: float
    timed_out: bool = False
    stdout_bytes: bytes = b""
    stderr_bytes: bytes = b""

    def __str__(self) -> str:
        return (f"rc={self.rc} elapsed={self.elapsed:.1f}s timed_out={self.timed_out}\n"
                f"--- stdout\n{self.stdout}\n--- stderr\n{self.stderr}")


class BedNotReady(Exception):
    """The bed cannot run here (programs not built); the harness turns this into a skip."""


class Wine:
    def __init__(self, build: Path, prefix: Path | None = None, display: str | None = None,
                 dpi: int | None = None, template: Path | None = None):
        """`dpi`: the screen DPI (LogPixels) a prefix made here gets; Wine reads it only when its
        server starts, so a machine of another DPI is another prefix. `template`: a missing prefix
        is made as a copy of that one (made first when it is missing too), a second where
        `wineboot -i` takes half a minute of CPU."""
        self.build = Path(build).resolve()
        self.dpi = dpi
        self.template = Path(template) if template else None
        self.prefix = Path(prefix) if prefix else session_prefix(self.build)
        self.winbed = self.build / "win" / "winbed"
        self.installer = self.build / "win" / "varo-installer.exe"
        self.stamp_tool = self.build / "native" / "varo-stamp"
        self.display = display
        self.scratch = Path(tempfile.mkdtemp(prefix="varo-bed-"))
        self._server_started = False
        self._leftovers: list[Spawned] = []

    # ---- environment and life cycle ---------------------------------------------------

    def env(self, extra: dict | None = None) -> dict:
        env = dict(os.environ)
        env.update(WINEPREFIX=str(self.prefix), WINEDEBUG="-all", WINEDLLOVERRIDES=DLL_OVERRIDES,
                   WINEARCH="win64")
        if self.display:
            env["DISPLAY"] = self.display
        else:
            env.pop("DISPLAY", None)
        if extra:
            env.update({k: str(v) for k, v in extra.items()})
        return env

    def check_built(self) -> None:
        missing = [n for n in (*STAND_INS, "varo-agent", "bedreset", "wininspect") if not (self.winbed / f"{n}.exe").exists()]
        if missing:
            raise BedNotReady(f"test-bed programs not built in {self.winbed}: {', '.join(missing)} "
                              "(cmake --build <build>/win --target winbed_<name>)")

    def start(self) -> None:
        """Makes the prefix when missing, starts the session's Wine server and installs the
        stand-ins."""
        self.check_built()
        if not self.prefix_made:
            if self.template:
                self._copy_template()
            else:
                self._initialise()
            if self.dpi:
                self._quiet(["wine", "reg.exe", "add", r"HKCU\Control Panel\Desktop", "/v", "LogPixels", "/t",
                             "REG_DWORD", "/d", str(self.dpi), "/f"], timeout=120)
            self._server(["-k"])
            self._server(["-w"])
        # The server must not inherit pipes a caller waits on: services.exe would keep them open.
        self._server(["-p"])
        self._server_started = True
        self.install_stand_ins()
        # Waits for the prefix's own start-up (services.exe) before the first test runs.
        self._quiet(["wine", "cmd.exe", "/c", "exit"], timeout=120)

    def _initialise(self) -> None:
        """Makes the prefix from scratch, leaving the server of its making running. Made without
        the persistent server: a prefix initialised while the session's server runs ends up with
        two service managers (one from the loader's own first-start set-up, one from wineboot),
        answering in turn."""
        self.prefix.mkdir(parents=True, exist_ok=True)
        self._quiet(["wineboot", "-i"], timeout=300)
        # Wine's service manager gives a starting service process 10 s to connect; Windows
        # gives 30 s, and so does the bed's: a loaded test machine can take more than 10 s just
        # to start a process, and `sc start` then failed with 1053 where the test looks at what
        # the service itself did. Read when the service manager starts, as a string (Windows
        # keeps a DWORD).
        self._quiet(["wine", "reg.exe", "add", r"HKLM\System\CurrentControlSet\Control", "/v",
                     "ServicesPipeTimeout", "/t", "REG_SZ", "/d", "30000", "/f"], timeout=120)

    def _copy_template(self) -> None:
        """Makes the prefix as a copy of the template, which the first of the machines that
        run at the same time (workers of a parallel run) makes while the others wait. Nothing in a
        prefix names its own folder; the file `wineserver` names the folder of its server's
        socket, and a copy is left to make its own."""
        with open(self.template.with_name(self.template.name + ".lock"), "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            made = self.template / ".bed-template-made"
            if not made.exists():
                template = Wine(self.build, prefix=self.template, display=self.display)
                try:
                    shutil.rmtree(self.template, ignore_errors=True)
                    template._initialise()
                    template._server(["-k"])
                    template._server(["-w"])
                    made.touch()
                finally:
                    template.stop()
        # Copied beside it and renamed, so that a copy cut off halfway is never taken as made.
        copy = self.prefix.with_name(f"{self.prefix.name}.copy-{os.getpid()}")
        shutil.rmtree(copy, ignore_errors=True)
        shutil.rmtree(self.prefix, ignore_errors=True)
        subprocess.run(["cp", "-a", str(self.template), str(copy)], check=True, timeout=300)
        (copy / "wineserver").unlink(missing_ok=True)
        os.rename(copy, self.prefix)

    @property
    def prefix_made(self) -> bool:
        return (self.prefix / "system.reg").exists()

    def stop(self) -> None:
        if self._server_started:
            self._server(["-k"])
            self._server(["-w"])
            self._server_started = False
        for s in self._leftovers:
            s.kill()
        self._leftovers.clear()
        shutil.rmtree(self.scratch, ignore_errors=True)

    def boot(self) -> None:
        """The machine starts again as after a restart: every Windows process ends with the Wine
        server, and a new session starts the services set to start automatically. (The Linux
        page cache survives, so this is no power cut: files keep what was written to them.)"""
        self._server(["-k"])
        self._server(["-w"])
        self._server(["-p"])
        self._quiet(["wine", "cmd.exe", "/c", "exit"], timeout=120)

    def _server(self, args) -> None:
        subprocess.run(["wineserver", *args], env=self.env(), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=False, timeout=120)

    def _quiet(self, argv, timeout):
        with open(self.scratch / "quiet.log", "ab") as log:
            subprocess.run(argv, env=self.env(), stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                           timeout=timeout, check=False)

    @property
    def system32(self) -> Path:
        return self.prefix / "drive_c" / "windows" / "system32"

    def install_stand_ins(self) -> None:
        for name in STAND_INS:
            src = self.winbed / f"{name}.exe"
            # 64-bit programs look in system32 (the 64-bit folder of a 64-bit prefix). Replacing
            # the file rather than writing into it keeps a running copy from being disturbed.
            dsts = [self.system32 / f"{name}.exe"]
            # The installer takes PowerShell from its own folder, as Windows ships it.
            if name == "powershell":
                dsts.append(self.system32 / "WindowsPowerShell" / "v1.0" / "powershell.exe")
            for dst in dsts:
                dst.parent.mkdir(parents=True, exist_ok=True)
                tmp = dst.with_suffix(".bed-tmp")
                shutil.copyfile(src, tmp)
                os.replace(tmp, dst)

    # ---- paths ----------------------------------------------------------------------------

    def unix_path(self, win_path: str) -> Path:
        p = PureWindowsPath(win_path)
        drive = p.drive.rstrip(":").lower()
        if drive != "c":
            raise ValueError(f"only drive C: is mapped in the bed: {win_path}")
        rest = p.parts[1:]
        base = self.prefix / "drive_c"
        # Windows paths are case-insensitive; find the real spelling of each part.
        for part in rest:
            cand = base / part
            if not cand.exists() and base.is_dir():
                for child in base.iterdir():
                    if child.name.lower() == part.lower():
                        cand = child
                        break
            base = cand
        return base

    def windows_path(self, unix_path: Path) -> str:
        """The Windows name of a Unix path: inside drive_c as C:\\..., elsewhere through Z:."""
        unix_path = Path(unix_path).resolve()
        drive_c = (self.prefix / "drive_c").resolve()
        try:
            rel = unix_path.relative_to(drive_c)
            return "C:\\" + "\\".join(rel.parts)
        except ValueError:
            return "Z:" + str(unix_path).replace("/", "\\")

    @property
    def user_temp(self) -> Path:
        users = self.prefix / "drive_c" / "users"
        user = os.environ.get("USER") or "root"
        for cand in (users / user / "AppData" / "Local" / "Temp", users / user / "Temp"):
            if cand.exists():
                return cand
        return users / user / "AppData" / "Local" / "Temp"

    # ---- runs -------------------------------------------------------------------------------

    def run(self, exe, args=(), timeout: float = 120, env: dict | None = None, cwd=None) -> RunResult:
        """Runs `wine exe args...` with its output in files. `exe` is a Unix path or a Windows
        path/name. On timeout the whole process group that was started is killed.

        Now and then Wine's launcher gives up before the program starts: status 1, no output at
        all, in a few milliseconds (no Windows program gets that far so fast). Such a run is
        repeated, twice at most; a program that really fails fails the same way again."""
        for _ in range(3):
            r = self._run_once(exe, args, timeout, env, cwd)
            if not (r.rc == 1 and not r.stdout_bytes and not r.stderr_bytes and r.elapsed < 0.1):
                break
        return r

    def _run_once(self, exe, args, timeout, env, cwd) -> RunResult:
        exe = str(exe)
        out_path = self.scratch / f"out-{time.monotonic_ns()}"
        err_path = out_path.with_suffix(".err")
        start = time.monotonic()
        timed_out = False
        with open(out_path, "wb") as out, open(err_path, "wb") as err:
            proc = subprocess.Popen(["wine", exe, *[str(a) for a in args]], env=self.env(env),
                                    cwd=str(cwd) if cwd else None, stdin=subprocess.DEVNULL,
                                    stdout=out, stderr=err, start_new_session=True)
            try:
                rc = proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                timed_out = True
                self._kill_group(proc)
                rc = proc.wait()
        elapsed = time.monotonic() - start
        ob, eb = out_path.read_bytes(), err_path.read_bytes()
        out_path.unlink(missing_ok=True)
        err_path.unlink(missing_ok=True)
        if rc < 0:
            rc = 128 - rc  # a signal, as a shell would report it
        return RunResult(rc=rc % 256, stdout=ob.decode("utf-8", "replace"),
                         stderr=eb.decode("utf-8", "replace"), elapsed=elapsed, timed_out=timed_out,
                         stdout_bytes=ob, stderr_bytes=eb)

    def spawn(self, exe, args=(), env: dict | None = None) -> "Spawned":
        """Starts `wine exe args...` without waiting (for window tests). Output goes to files."""
        out_path = self.scratch / f"spawn-{time.monotonic_ns()}"
        out = open(out_path, "wb")
        err = open(out_path.with_suffix(".err"), "wb")
        proc = subprocess.Popen(["wine", str(exe), *[str(a) for a in args]], env=self.env(env),
                                stdin=subprocess.DEVNULL, stdout=out, stderr=err, start_new_session=True)
        return Spawned(self, proc, out, err, out_path)

    @contextlib.contextmanager
    def held(self, windows_path: str):
        """Holds a file open without sharing (varo-probe hold) for the body of the with block;
        enters only once the holder has the file. A holder that could not open it (another
        process of the prefix had it open that moment) is started again, for up to a minute; the
        attempts that failed are printed, and the last one is in the error when none held."""
        deadline = time.monotonic() + 60
        failed: list[RunResult] = []
        while True:
            marker = self.scratch / f"held-{time.monotonic_ns()}"
            holder = self.spawn(self.winbed / "varo-probe.exe",
                                ["hold", windows_path, "600000", self.windows_path(marker)])
            try:
                while not marker.exists() and holder.proc.poll() is None and time.monotonic() < deadline:
                    time.sleep(0.1)
                if marker.exists():
                    break
            except BaseException:
                holder.kill()
                raise
            ended = holder.proc.poll() is not None
            failed.append(holder.finish(timeout=10))
            print(f"holder attempt {len(failed)} on {windows_path} failed: {failed[-1]}")
            if not ended or time.monotonic() >= deadline:
                raise AssertionError(f"the holder never held {windows_path} in {len(failed)} attempts "
                                     f"(the last {'ended' if ended else 'was still starting a minute on'}): {failed[-1]}; "
                                     f"processes then: {self.processes()}")
            time.sleep(0.5)
        try:
            yield holder
        finally:
            holder.kill()

    def run_window_start_error(self, exe, args=(), timeout: float = 60,
                               env: dict | None = None) -> tuple[RunResult, list[str]]:
        """A window run (no --non-interactive) that cannot start: it shows its error in a message
        box and ends once the box is dismissed. Returns the run and the box's texts (title
        first); the texts are empty when the process ended without a box."""
        run = self.spawn(exe, args, env)
        texts: list[str] = []
        deadline = time.monotonic() + timeout
        try:
            while run.proc.poll() is None and time.monotonic() < deadline:
                boxes = self.windows("#32770")
                visible = [b for b in boxes if b["visible"]]
                if visible:
                    texts = [visible[0]["text"]] + [c["text"] for c in visible[0]["children"]]
                    self.window_action("click", "#32770", "OK")
                    break
                time.sleep(0.2)
            return run.finish(timeout), texts
        except BaseException:
            run.kill()
            raise

    @staticmethod
    def _kill_group(proc: subprocess.Popen) -> None:
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass

    def start_leftover(self, image: str, win_dir: str = r"C:\Program Files\Varo", timeout: float = 30) -> int:
        """Starts a process whose image name is `image` (the test agent, sleeping as `child`)
        from a copy in `win_dir`, as an earlier install could have left one running; returns
        its Windows PID. The next reset ends it."""
        folder = self.unix_path(win_dir)
        folder.mkdir(parents=True, exist_ok=True)
        before = {pid for _, pid in self.processes(image)}
        exe = folder / image
        if not exe.exists():
            shutil.copyfile(self.winbed / "varo-agent.exe", exe)
        self._leftovers.append(self.spawn(exe, ["child"]))
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            new = [pid for _, pid in self.processes(image) if pid not in before]
            if new:
                return new[0]
            time.sleep(0.3)
        raise RuntimeError(f"{image} did not start")

    def sc(self, *args, timeout: float = 60) -> RunResult:
        return self.run("sc.exe", args, timeout=timeout)

    def tool(self, name: str, *args, timeout: float = 60, env: dict | None = None) -> RunResult:
        """Runs a test-bed program from <build>/win/winbed (echoargs, wininspect, ...)."""
        return self.run(self.winbed / f"{name}.exe", args, timeout=timeout, env=env)

    # ---- windows (through wininspect.exe) ----------------------------------------------------

    def windows(self, cls: str, wait: float | None = None, visible: bool = False) -> list[dict]:
        """Top-level windows of class `cls` with their controls; waits up to `wait` seconds for
        one to appear (and be visible). An empty list when there is none."""
        if wait is None:
            r = self.tool("wininspect", "list", cls)
        else:
            r = self.tool("wininspect", "wait", cls, str(int(wait * 1000)), *(["--visible"] if visible else []),
                          timeout=wait + 60)
        if r.rc not in (0, 1):
            raise RuntimeError(f"wininspect failed: {r}")
        return json.loads(r.stdout)["windows"] if r.rc == 0 else []

    def post_and_hold(self, cls: str, msg: int, wparam: int, lparam: int, hold_cls: str, wait: float) -> list[dict]:
        """Posts a message to the window of `cls`, then holds the first visible window of
        `hold_cls` that appears: listed, and its thread suspended (timers included) until
        thaw(hold_cls). For a window that lives only seconds (the toast), whatever the machine's
        load. An empty list when none appeared within `wait` seconds."""
        r = self.tool("wininspect", "post-hold", cls, str(msg), str(wparam), str(lparam), hold_cls,
                      str(int(wait * 1000)), timeout=wait + 60)
        if r.rc not in (0, 1):
            raise RuntimeError(f"wininspect failed: {r}")
        return json.loads(r.stdout)["windows"] if r.rc == 0 else []

    def thaw(self, cls: str) -> None:
        r = self.tool("wininspect", "thaw", cls)
        if r.rc != 0:
            raise RuntimeError(f"wininspect could not resume the window of {cls}: {r}")

    def window_action(self, verb: str, cls: str, *args) -> RunResult:
        """click CLASS TEXT | command CLASS ID | close CLASS | post CLASS MSG W L | gone CLASS MS"""
        return self.tool("wininspect", verb, cls, *[str(a) for a in args])

    # ---- machine state --------------------------------------------------------------------

    def service_state(self, name: str = SERVICE):
        """(state word or None, PID or None) from `sc queryex`."""
        r = self.sc("queryex", name)
        return parse_queryex(r.stdout) if r.rc == 0 else (None, None)

    def stop_service(self, name: str = SERVICE, timeout: float = 30):
        """Asks the service manager to stop the service and waits until it has stopped (nothing
        to wait for when it is missing or stopped already); returns (state, pid) as left."""
        if self.sc("stop", name).rc != 0:
            return self.service_state(name)
        return self.wait_service_state("STOPPED", name, timeout)

    def wait_service_state(self, want: str, name: str = SERVICE, timeout: float = 30):
        deadline = time.monotonic() + timeout
        while True:
            state = self.service_state(name)
            if state[0] == want or time.monotonic() >= deadline:
                return state
            time.sleep(0.3)

    def processes(self, image: str | None = None) -> list[tuple[str, int]]:
        """(image, pid) of the prefix's processes, from the tasklist stand-in."""
        args = ["/FO", "CSV", "/NH"] + (["/FI", f"IMAGENAME eq {image}"] if image else [])
        r = self.run("tasklist.exe", args, timeout=60)
        return parse_tasklist_csv(r.stdout)

    def read_text(self, win_path: str) -> str | None:
        p = self.unix_path(win_path)
        return p.read_text("utf-8", "replace") if p.exists() else None

    @property
    def install_dir(self) -> Path:
        return self.unix_path(r"C:\Program Files\Varo")

    @property
    def data_dir(self) -> Path:
        return self.unix_path(r"C:\ProgramData\Varo")

    TEST_BUILD_NOTICE = " WARN test build: trusts a test root authority; not for release"

    def installer_log(self, notices: bool = False) -> str:
        """The installer log; without the line a test build writes at the start of every run
        unless `notices` asks for it."""
        text = self.read_text(r"C:\ProgramData\Varo\installer.log") or ""
        if notices:
            return text
        return "".join(l for l in text.splitlines(keepends=True)
                       if not l.rstrip("\r\n").endswith(self.TEST_BUILD_NOTICE))

    def agent_log(self) -> str:
        return self.read_text(r"C:\ProgramData\Varo\agent.log") or ""

    @property
    def staging_dir(self) -> Path:
        return self.install_dir / "staging"

    def staged_temp_files(self) -> list[Path]:
        """Staged downloads: in the staging folder below the install folder, and in the
        temporary folders where they once went."""
        found = sorted(self.staging_dir.glob("*")) if self.staging_dir.exists() else []
        for d in (self.user_temp, self.prefix / "drive_c" / "windows" / "temp"):
            if d.exists():
                found += sorted(d.glob("varo-agent-*.exe"))
        return found

    def run_value(self, name: str = "VaroAdHocSupport") -> str | None:
        """The data of a value under HKLM\\...\\Run, or None when absent."""
        r = self.run("reg.exe", ["query", RUN_KEY, "/v", name], timeout=60)
        if r.rc != 0:
            return None
        for line in r.stdout.splitlines():
            parts = line.strip().split(None, 2)
            if len(parts) >= 3 and parts[0].lower() == name.lower():
                return parts[2]
        return None

    def reset(self) -> None:
        """Puts the machine back to 'agent never installed': the service stopped (or its process
        ended) and deleted, every non-Wine process ended (agents, installers, delayed PowerShell
        stops, test windows), the Run value deleted, the install and data folders and staged
        downloads removed (with data folders moved aside), the support session's end task deleted."""
        keep = [a for image in sorted(WINE_PROCESSES) for a in ("--keep", image)]
        r = self.tool("bedreset", "--service", SERVICE, "--run-value", "VaroAdHocSupport", *keep, timeout=120)
        if r.rc != 0:
            raise RuntimeError(f"bedreset could not remove the service: {r}")
        for s in self._leftovers:
            s.kill()
        self._leftovers.clear()
        for d in (self.install_dir, self.data_dir):
            # A test may have made the folder a link; the link goes, not what it points to.
            if d.is_symlink():
                d.unlink()
            shutil.rmtree(d, ignore_errors=True)
        # Data folders a run moved aside: each run's stay for support, not the next test's.
        for d in self.data_dir.parent.glob(self.data_dir.name + ".moved-*"):
            shutil.rmtree(d, ignore_errors=True)
        for f in self.staged_temp_files():
            f.unlink(missing_ok=True)
        self.unix_path("C:\\windows\\system32\\Tasks\\" + END_SESSION_TASK).unlink(missing_ok=True)

class Spawned:
    """A Windows program started without waiting; `finish()` waits (or kills) and gives the
    RunResult."""

    def __init__(self, wine: Wine, proc, out, err, out_path: Path):
        self.wine, self.proc, self._out, self._err, self._path = wine, proc, out, err, out_path
        self.started = time.monotonic()

    @property
    def pid(self) -> int:
        return self.proc.pid

    def stdout_so_far(self) -> str:
        """What the program has written to its standard output until now."""
        return self._path.read_bytes().decode("utf-8", "replace")

    def finish(self, timeout: float = 60) -> RunResult:
        timed_out = False
        try:
            rc = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            timed_out = True
            Wine._kill_group(self.proc)
            rc = self.proc.wait()
        self._out.close()
        self._err.close()
        ob = self._path.read_bytes()
        eb = self._path.with_suffix(".err").read_bytes()
        if rc < 0:
            rc = 128 - rc
        return RunResult(rc=rc % 256, stdout=ob.decode("utf-8", "replace"),
                         stderr=eb.decode("utf-8", "replace"),
                         elapsed=time.monotonic() - self.started, timed_out=timed_out,
                         stdout_bytes=ob, stderr_bytes=eb)

    def kill(self) -> None:
        if self.proc.poll() is None:
            Wine._kill_group(self.proc)
        self.finish(timeout=30)


def parse_queryex(text: str):
    state = pid = None
    for line in text.splitlines():
        line = line.strip()
        m = re.match(r"STATE\s*:\s*\d+\s+(\S+)", line)
        if m and state is None:
            state = m.group(1)
        m = re.match(r"PID\s*:\s*(\d+)", line)
        if m:
            pid = int(m.group(1)) or None
    return state, pid


def parse_tasklist_csv(text: str) -> list[tuple[str, int]]:
    rows = []
    for line in text.splitlines():
        fields = [f.strip().strip('"') for f in line.strip().split('","')]
        if len(fields) >= 2 and fields[1].isdigit():
            rows.append((fields[0], int(fields[1])))
    return rows
