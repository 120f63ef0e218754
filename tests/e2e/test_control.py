"""The command runner, service control and the leftover sweep of the real Win32 build, driven
through varo-probe.exe under Wine: real child processes and pipes, the real service manager with
the test agent, real processes found and ended by the tool stand-ins."""

import json
import re
import shutil
import time

from test_bed_services import create, install_agent

AGENT_DIR = r"C:\Program Files\Varo"


def fields(r):
    """The probe's key=value lines."""
    out = {}
    for line in r.stdout.splitlines():
        key, sep, value = line.partition("=")
        if sep and key not in out:
            out[key] = value
    return out


def child_stdout(r):
    f = fields(r)
    assert "stdout" in f, r
    return bytes.fromhex(f["stdout"])


def printed(r):
    """Standard output without the logger's console lines (they start with an ANSI escape)."""
    return [l for l in r.stdout.splitlines() if not l.startswith("\x1b")]


def start_service(machine, agent_build, **script):
    install_agent(machine, agent_build, **script)
    assert create(machine).rc == 0
    assert machine.sc("start", "VaroAgent").rc == 0
    state, pid = machine.wait_service_state("RUNNING")
    assert state == "RUNNING" and pid, (state, pid)
    return pid


def test_a_child_filling_stderr_first_completes_with_both_streams_whole(machine, probe):
    echo = machine.windows_path(machine.winbed / "echoargs.exe")
    # Far beyond a pipe's buffer, written before anything reaches standard output.
    r = machine.run(probe, ["run", echo, "x"], timeout=120,
                    env={"ECHOARGS_STDERR_BYTES": "1000000", "ECHOARGS_EXIT": "1060"})
    assert r.rc == 0 and not r.timed_out, r
    f = fields(r)
    assert f["exit"] == "1060", f  # the whole 32-bit code inside Windows
    assert bytes.fromhex(f["stderr"]) == b"e" * 1000000
    assert json.loads(child_stdout(r))["argv"][1:] == ["x"]


def test_arguments_reach_the_child_unchanged(machine, probe):
    hard = ["", " ", 'say "hi"', "trailing\\", "two\\\\", "C:\\Program Files\\Varo\\",
            '"C:\\Program Files\\Varo\\varo-agent.exe" service', "tab\there", "\\\\server\\share\\",
            'a\\"b', 'end\\\\"', "\u00e9t\u00e9 \u4e2d", "--support-mode"]
    echo = machine.windows_path(machine.winbed / "echoargs.exe")
    r = machine.run(probe, ["runx", echo, *[a.encode().hex() for a in hard]])
    assert r.rc == 0, r
    seen = json.loads(child_stdout(r))
    # As the C runtime splits the command line, and as CommandLineToArgvW does.
    assert seen["argv"][1:] == hard, seen
    assert seen["argv_shell"][1:] == hard, seen
    assert seen["cmdline"].startswith(f'"{echo}" "" " " "say \\"hi\\"" trailing\\ two\\\\ '), seen


def test_planted_tools_in_the_own_or_current_folder_are_not_run(machine, probe, tmp_path):
    own, cwd, on_path = (tmp_path / n for n in ("download", "cwd", "on-path"))
    for d in (own, cwd, on_path):
        d.mkdir()
        shutil.copyfile(machine.winbed / "echoargs.exe", d / "sc.exe")
    shutil.copyfile(probe, own / "varo-probe.exe")
    shutil.copyfile(machine.winbed / "echoargs.exe", on_path / "zzecho.exe")
    env = {"WINEPATH": machine.windows_path(on_path)}

    r = machine.run(own / "varo-probe.exe", ["run", "sc.exe", "query", "VaroAgent"], cwd=cwd, env=env)
    assert r.rc == 0, r
    out = child_stdout(r).decode()
    # The system's sc.exe answered (the service is not installed), not a planted copy.
    assert "argv" not in out and "FAILED 1060" in out, out

    # PATH is still searched after the system folders, with .exe added to a bare name.
    r = machine.run(own / "varo-probe.exe", ["run", "zzecho", "found"], cwd=cwd, env=env)
    assert r.rc == 0, r
    assert json.loads(child_stdout(r))["argv"][1:] == ["found"]

    r = machine.run(own / "varo-probe.exe", ["run", "no-such-tool.exe"], cwd=cwd, env=env)
    assert (r.rc, fields(r)) == (3, {"error": "program not found"}), r


def test_cmd_gets_its_command_text_as_written(machine, probe):
    echo = machine.windows_path(machine.winbed / "echoargs.exe")
    # The shape of the handle.exe diagnostic: a quoted path with spaces inside the /C text.
    text = f'{echo} -a "C:\\Program Files\\Varo\\varo-agent.exe" 2>nul'
    r = machine.run(probe, ["runx", "cmd.exe", b"/C".hex(), text.encode().hex()])
    assert r.rc == 0, r
    assert json.loads(child_stdout(r))["argv"][1:] == ["-a", "C:\\Program Files\\Varo\\varo-agent.exe"], r
    # The shape of the openfiles diagnostic: a pipe into a program given a quoted search text
    # (Wine's findstr is a stub that prints nothing, so echoargs stands in for it).
    text = f'echo x 2>nul | {echo} /I "varo-agent.exe"'
    r = machine.run(probe, ["runx", "cmd.exe", b"/C".hex(), text.encode().hex()])
    assert json.loads(child_stdout(r))["argv"][1:] == ["/I", "varo-agent.exe"], r


def test_output_that_is_not_utf8_decodes_with_replacement_characters(machine, probe):
    echo = machine.windows_path(machine.winbed / "echoargs.exe")
    raw = b"1060\xff:\x81 \xe2\x82"
    r = machine.run(probe, ["run", echo], env={"ECHOARGS_STDOUT_HEX": raw.hex()})
    f = fields(r)
    assert bytes.fromhex(f["stdout"]) == raw
    assert bytes.fromhex(f["decoded"]).decode() == "1060\ufffd:\ufffd \ufffd"


def test_an_empty_run_gives_empty_streams(machine, probe):
    r = machine.run(probe, ["run", "cmd.exe", "/C", "exit 0"])
    assert (fields(r)["exit"], fields(r)["stdout"], fields(r)["stderr"]) == ("0", "", ""), r


def test_service_queries_against_the_real_service_manager(machine, agent_build, probe):
    r = machine.run(probe, ["query_state"])
    assert fields(r) == {"state": "None", "pid": "None", "wmi": "None"}, r
    pid = start_service(machine, agent_build)
    r = machine.run(probe, ["query_state"])
    assert fields(r) == {"state": 'Some("RUNNING")', "pid": f"Some({pid})", "wmi": f"Some({pid})"}, r


def test_every_sc_verb_through_service_control(machine, agent_build, probe):
    install_agent(machine, agent_build)
    r = machine.run(probe, ["service_verbs", AGENT_DIR + r"\varo-agent.exe"], timeout=180)
    assert r.rc == 0, r
    f = fields(r)
    # Created, then reconfigured (1073), with the recovery actions set; Wine refuses the
    # failure-actions flag, whose outcome is ignored. Starting a running service (1056) and
    # stopping a stopped one (1062) both succeed.
    assert {k: f[k] for k in ("register", "register_again", "start", "start_again", "stop", "stop_again")} == \
        dict.fromkeys(("register", "register_again", "start", "start_again", "stop", "stop_again"), "ok"), r
    assert re.fullmatch(r"Some\(\d+\)", f["wait"]), r
    r = machine.run("reg.exe", ["query", r"HKLM\SYSTEM\CurrentControlSet\Services\VaroAgent"])
    assert re.search(r"DisplayName\s+REG_SZ\s+Varo Agent Service\r?$", r.stdout, re.M), r  # kept
    assert re.search(r'ImagePath\s+REG_\w+\s+"C:\\Program Files\\Varo\\varo-agent\.exe" service\r?$',
                     r.stdout, re.M), r
    assert re.search(r"Start\s+REG_DWORD\s+0x2\r?$", r.stdout, re.M), r  # automatic
    # (Wine 8 keeps the recovery actions out of the registry and never applies them.)


def test_stop_for_update_stops_the_running_service(machine, agent_build, probe):
    start_service(machine, agent_build)
    r = machine.run(probe, ["stop_for_update"], timeout=120)
    assert r.rc == 0, r
    assert printed(r) == ["Stopping service 'VaroAgent' (current state: RUNNING)...",
                          "Service 'VaroAgent' is stopped.",
                          "No running varo-agent.exe processes found to kill.",
                          "result=ok"], r
    assert machine.service_state() == ("STOPPED", None)


def test_a_service_that_does_not_stop_in_30_s_is_warned_about_and_killed(machine, agent_build, probe):
    # Accepts the stop, reports STOP_PENDING and takes a minute to finish.
    pid = start_service(machine, agent_build, stop_delay_ms=60000)
    r = machine.run(probe, ["stop_for_update"], timeout=180)
    assert r.rc == 0, r
    assert printed(r) == ["Stopping service 'VaroAgent' (current state: RUNNING)...",
                          "Warning: service 'VaroAgent' did not reach STOPPED within 30 s.",
                          f"Force-killed process tree for PID {pid} (service worker (WMI)).",
                          "result=ok"], r
    log = machine.installer_log()
    assert re.search(rf"^\d{{4}}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{{6}}Z  WARN force-killing process pid={pid} "
                     r'what="service worker \(WMI\)"$', log, re.M), log
    assert log.count("force-killing process") == 1, log
    assert machine.processes("varo-agent.exe") == []
    # Windows would now show the service STOPPED; Wine 8 keeps a killed service's last state
    # (here STOP_PENDING) with the dead PID, so the state is not checked.


def test_a_held_backup_is_logged_and_the_cleanup_goes_on(machine, probe):
    machine.install_dir.mkdir(parents=True, exist_ok=True)
    (machine.install_dir / "varo-agent.exe.old").write_bytes(b"previous build")
    (machine.install_dir / "varo-agent.exe.new").write_bytes(b"parked build")
    with machine.held(AGENT_DIR + r"\varo-agent.exe.old"):
        r = machine.run(probe, ["cleanup"], timeout=120)
    assert r.rc == 0, r
    assert printed(r) == ["Cleaning up any leftover processes and files from a previous install/update...",
                          "No running varo-agent.exe processes found to kill.",
                          rf"Removed stray {AGENT_DIR}\varo-agent.exe.new",
                          "result=done"], r
    assert (machine.install_dir / "varo-agent.exe.old").exists()
    assert not (machine.install_dir / "varo-agent.exe.new").exists()
    log = machine.installer_log()
    # With no varo-agent.exe beside it, the backup is the only build left: the sweep neither
    # removes it nor guesses that it belongs at the target (that is a journal's to say).
    assert re.search(r"  WARN kept a backup of the agent without the agent binary beside it "
                     r"path=C:\\Program Files\\Varo\\varo-agent\.exe\.old$", log, re.M), log


def test_the_sweep_ends_leftovers_but_never_the_installer_itself(machine, probe, tmp_path):
    pids = {name: machine.start_leftover(name) for name in ("varo-agent.exe.old", "varo-support.exe")}
    # The installer stored for the support banner runs the install under that same image name.
    copy = tmp_path / "varo-support.exe"
    shutil.copyfile(probe, copy)
    r = machine.run(copy, ["cleanup"], timeout=120)
    assert r.rc == 0, r
    assert printed(r) == [
        "Cleaning up any leftover processes and files from a previous install/update...",
        f"Force-killed process tree for PID {pids['varo-agent.exe.old']} (leftover varo-agent process).",
        f"Force-killed process tree for PID {pids['varo-support.exe']} (leftover varo-agent process).",
        # The leftover ran from a copy named like a stray backup: the only build left, with no
        # varo-agent.exe beside it, so it stays where it is.
        "result=done"], r
    assert (machine.install_dir / "varo-agent.exe.old").exists()
    assert machine.processes("varo-agent.exe.old") == []
    assert machine.processes("varo-support.exe") == []
    # Only the two leftovers were tried. (The taskkill stand-in would end itself first when
    # asked for its parent's tree, so the events, not the run's survival, tell.)
    events = re.findall(r"WARN force-killing process pid=(\d+) ", machine.installer_log())
    assert sorted(map(int, events)) == sorted(pids.values()), machine.installer_log()


def test_spawn_starts_a_child_without_waiting(machine, probe, tmp_path):
    marker = tmp_path / "spawned"
    r = machine.run(probe, ["spawn", "cmd.exe", "/C", f"echo spawned> {machine.windows_path(marker)}"])
    assert (r.rc, printed(r)) == (0, ["spawned"]), r
    # cmd.exe creates the file before it writes the line: wait for the line.
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and not (marker.exists() and marker.read_text().strip()):
        time.sleep(0.2)
    assert marker.read_text().strip() == "spawned"


def test_the_diagnostics_block_lands_in_the_log_the_logger_holds_open(machine, agent_build, probe):
    pid = start_service(machine, agent_build)
    dest = AGENT_DIR + r"\varo-agent.exe"
    error = "The process cannot access the file because it is being used by another process. (os error 32)"
    r = machine.run(probe, ["diagnostics", dest, error], timeout=120)
    assert r.rc == 0, r
    log = machine.installer_log()
    start = log.index("----- installer diagnostics -----\n")
    block = log[start:]
    # The block comes between the two events, through its own handle, without timestamp.
    assert re.search(r"Z  WARN before the block\n$", log[:start]), log
    assert re.search(r"\n\n\d{4}-\S+Z  WARN after the block\n$", block), block
    assert block.startswith("----- installer diagnostics -----\n"
                            f"copy to {dest} failed: {error}\n"
                            "\n=== openfiles /query (filtered for varo-agent.exe) ===\n"), block
    sections = ["=== handle.exe -a (if available on PATH) ===", '=== tasklist /FI "IMAGENAME eq varo-agent.exe" ===',
                "=== sc.exe queryex VaroAgent ==="]
    at = [block.index("\n" + s + "\n") for s in sections]
    assert at == sorted(at), block
    tasklist = block[at[1]:at[2]]
    assert re.search(rf"^varo-agent\.exe +{pid} ", tasklist, re.M), tasklist
    # (read back as text: the tools' CR LF arrive as LF)
    assert re.search(rf"^        PID                : {pid}$", block[at[2]:], re.M), block
