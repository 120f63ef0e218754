"""Self-tests of the bed's service side: the sc.exe stand-in on Wine's real service manager,
driving the test agent through its scripted behaviours."""

import datetime
import re
import time

import pytest

AGENT = r"C:\Program Files\Varo\varo-agent.exe"
BIN = f'"{AGENT}" service'


def install_agent(machine, agent_build, **script):
    path = machine.unix_path(AGENT)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(agent_build(**script))
    return path


def create(machine):
    return machine.sc("create", "VaroAgent", "binPath=", BIN, "start=", "auto", "DisplayName=",
                      "Varo Agent Service")


def test_service_life_cycle_through_sc(machine, agent_build):
    install_agent(machine, agent_build, version="7")
    r = create(machine)
    assert (r.rc, r.stdout) == (0, "[SC] CreateService SUCCESS\r\n"), r

    r = machine.sc("query", "VaroAgent")
    assert r.rc == 0, r
    assert r.stdout.startswith("\r\nSERVICE_NAME: VaroAgent \r\n        TYPE               : 10  WIN32_OWN_PROCESS  \r\n"
                               "        STATE              : 1  STOPPED \r\n        WIN32_EXIT_CODE    : "), r
    assert "PID" not in r.stdout

    r = machine.sc("start", "VaroAgent")
    assert r.rc == 0, r
    state, pid = machine.wait_service_state("RUNNING")
    assert state == "RUNNING" and pid, (state, pid)
    r = machine.sc("queryex", "VaroAgent")
    assert re.search(rf"^        PID                : {pid}\r$", r.stdout, re.M), r
    assert "(STOPPABLE, NOT_PAUSABLE, ACCEPTS_SHUTDOWN)" in r.stdout
    assert ("varo-agent.exe", pid) in [(i.lower(), p) for i, p in machine.processes("varo-agent.exe")]
    assert "[v7 pid" in machine.agent_log() and "service running (mode run)" in machine.agent_log()

    r = machine.sc("stop", "VaroAgent")
    assert r.rc == 0, r
    # The state ControlService returned: the service's STOP_PENDING, or STOPPED when the service
    # had already ended by the time the service manager answered (a loaded machine).
    assert re.search(r"STATE\s+: (3  STOP_PENDING|1  STOPPED) \r\n", r.stdout), r
    assert machine.wait_service_state("STOPPED")[0] == "STOPPED"
    assert "service stopped" in machine.agent_log()

    # Reconfiguring an existing service keeps it and changes its program.
    r = machine.sc("config", "VaroAgent", "binPath=", BIN, "start=", "auto")
    assert (r.rc, r.stdout) == (0, "[SC] ChangeServiceConfig SUCCESS\r\n"), r
    r = machine.sc("failure", "VaroAgent", "reset=", "86400", "actions=", "restart/5000/restart/5000/restart/10000")
    assert (r.rc, r.stdout) == (0, "[SC] ChangeServiceConfig2 SUCCESS\r\n"), r

    r = machine.sc("delete", "VaroAgent")
    assert (r.rc, r.stdout) == (0, "[SC] DeleteService SUCCESS\r\n"), r


@pytest.mark.parametrize("case", [
    # name, setup, sc arguments, Win32 error, first line, sentence
    ("query missing", None, ("query", "VaroAgent"), 1060,
     "[SC] EnumQueryServicesStatus:OpenService FAILED 1060:",
     "The specified service does not exist as an installed service."),
    ("stop missing", None, ("stop", "VaroAgent"), 1060, "[SC] OpenService FAILED 1060:",
     "The specified service does not exist as an installed service."),
    ("start missing", None, ("start", "VaroAgent"), 1060, "[SC] StartService: OpenService FAILED 1060:",
     "The specified service does not exist as an installed service."),
    ("start running", "running", ("start", "VaroAgent"), 1056, "[SC] StartService FAILED 1056:",
     "An instance of the service is already running."),
    ("stop stopped", "created", ("stop", "VaroAgent"), 1062, "[SC] ControlService FAILED 1062:",
     "The service has not been started."),
    ("create existing", "created", ("create", "VaroAgent", "binPath=", BIN, "start=", "auto"), 1073,
     "[SC] CreateService FAILED 1073:", "The specified service already exists."),
    # Wine 8 does not know this info level; the installer ignores the outcome of this run.
    ("failureflag under Wine", "created", ("failureflag", "VaroAgent", "1"), 124,
     "[SC] ChangeServiceConfig2 FAILED 124:", "The system call level is not correct."),
], ids=lambda c: c[0])
def test_sc_failures_name_their_error_number(machine, agent_build, case):
    _, setup, args, code, first, sentence = case
    if setup:
        install_agent(machine, agent_build)
        assert create(machine).rc == 0
        if setup == "running":
            assert machine.sc("start", "VaroAgent").rc == 0
            assert machine.wait_service_state("RUNNING")[0] == "RUNNING"
    r = machine.sc(*args)
    assert r.rc == code % 256, r
    assert r.stdout == f"{first}\r\n\r\n{sentence}\r\n\r\n", r


def test_service_that_fails_after_reporting_running(machine, agent_build):
    install_agent(machine, agent_build, service="run_then_stop", stop_after_ms=1500, service_exit_code=3)
    assert create(machine).rc == 0
    assert machine.sc("start", "VaroAgent").rc == 0
    deadline = time.monotonic() + 20
    while machine.service_state()[0] != "STOPPED" and time.monotonic() < deadline:
        time.sleep(0.3)
    r = machine.sc("query", "VaroAgent")
    assert "STOPPED" in r.stdout and "WIN32_EXIT_CODE    : 1066  (0x42a)" in r.stdout, r
    assert "SERVICE_EXIT_CODE  : 3  (0x3)" in r.stdout, r


def test_service_that_exits_at_once_does_not_start(machine, agent_build):
    install_agent(machine, agent_build, service="exit")
    assert create(machine).rc == 0
    r = machine.sc("start", "VaroAgent", timeout=120)
    assert r.rc != 0 and "[SC] StartService FAILED" in r.stdout, r
    assert machine.service_state()[0] == "STOPPED"


@pytest.mark.parametrize("tool,args,expect", [
    ("sc.exe", ["query", "VaroAgent"], "[SC] EnumQueryServicesStatus:OpenService FAILED 1060:"),
    ("tasklist.exe", ["/FI", "IMAGENAME eq none.exe"], "INFO: No tasks are running"),
    ("taskkill.exe", ["/F", "/T", "/PID", "999999"], 'ERROR: The process "999999" not found.'),
    ("powershell.exe", ["-NoProfile", "-Command", "Get-Date"], "unknown invocation"),
])
def test_stand_ins_answer_a_windows_caller_using_the_system_directory(machine, tool, args, expect):
    # The installer starts the tools by their full path in the system directory, from a Windows
    # process: the stand-ins (not Wine's builtins) must answer there too.
    r = machine.run("cmd.exe", ["/c", rf"C:\windows\system32\{tool}", *args])
    assert expect in r.stdout + r.stderr, r


@pytest.mark.parametrize("mode,rc,state,has_pid", [
    # Wine's StartServiceW waits for the first status report: a process that never reports fails
    # the start with 1053 once the pipe timeout (the bed's prefix sets Windows' 30 s) has passed
    # (Windows would return at START_PENDING).
    ("hang", 1053 % 256, "STOPPED", False),
    ("start_pending", 0, "START_PENDING", True),
])
def test_services_that_never_reach_running(machine, agent_build, mode, rc, state, has_pid):
    install_agent(machine, agent_build, service=mode)
    assert create(machine).rc == 0
    r = machine.sc("start", "VaroAgent", timeout=120)
    assert r.rc == rc, r
    got_state, pid = machine.service_state()
    assert (got_state, bool(pid)) == (state, has_pid), r


def test_slow_stop_shows_stop_pending_first(machine, agent_build):
    install_agent(machine, agent_build, stop_delay_ms=3000)
    assert create(machine).rc == 0
    assert machine.sc("start", "VaroAgent").rc == 0
    assert machine.wait_service_state("RUNNING")[0] == "RUNNING"
    r = machine.sc("stop", "VaroAgent")
    assert r.rc == 0 and "STATE              : 3  STOP_PENDING \r\n" in r.stdout, r
    assert machine.wait_service_state("STOPPED")[0] == "STOPPED"


def test_stop_service_waits_for_the_stop_and_passes_over_a_missing_or_stopped_service(machine, agent_build):
    assert machine.stop_service() == (None, None)
    install_agent(machine, agent_build, stop_delay_ms=3000)
    assert create(machine).rc == 0
    assert machine.stop_service() == ("STOPPED", None)
    assert machine.sc("start", "VaroAgent").rc == 0
    assert machine.wait_service_state("RUNNING")[0] == "RUNNING"
    # sc stop itself answers at STOP_PENDING, 3 s before the agent reports STOPPED.
    assert machine.stop_service() == ("STOPPED", None)
    assert "service stopped" in machine.agent_log()


def test_one_service_manager_runs(machine):
    # Two services.exe (a prefix initialised under the session's server) answer queries in turn
    # and make every service test flaky.
    assert [image for image, _ in machine.processes("services.exe")] == ["services.exe"]


def running_lines(log):
    """(time, pid) of each "service running" line of agent.log."""
    return [(datetime.datetime.fromisoformat(m[1].replace("Z", "+00:00")), int(m[2])) for m in
            re.finditer(r"^(\S+) INFO varo_agent: \[v\S+ pid (\d+)\] service running", log, re.M)]


def ended_at(log, text):
    m = re.search(rf"^(\S+) INFO varo_agent: \[v\S+ pid \d+\] {re.escape(text)}", log, re.M)
    return datetime.datetime.fromisoformat(m[1].replace("Z", "+00:00")) if m else None


@pytest.mark.parametrize("case", [
    # name, agent script, failure-actions flag, how the first run ends, restarted
    ("worker killed", {}, "0", "taskkill", True),
    ("process dies", {"service": "run_then_die", "stop_after_ms": 1500}, "0", "service process dying", True),
    ("error stop, flag set", {"service": "run_then_stop", "stop_after_ms": 1500}, "1",
     "service failing with exit code", True),
    ("error stop, flag clear", {"service": "run_then_stop", "stop_after_ms": 1500}, "0",
     "service failing with exit code", False),
    ("stop through the service manager", {}, "1", "stop", False),
], ids=lambda c: c[0])
def test_recovery_actions_are_emulated(machine, agent_build, case):
    # Wine's service manager never applies recovery actions; the bed does, as Windows would:
    # the service starts again after the configured delay when its process ended without
    # reporting STOPPED, or reported STOPPED with an error while the flag is set.
    _, script, flag, ending, restarts = case
    install_agent(machine, agent_build, **script)
    assert create(machine).rc == 0
    r = machine.sc("failure", "VaroAgent", "reset=", "86400", "actions=", "restart/2500/restart/2500")
    assert r.rc == 0, r
    machine.sc("failureflag", "VaroAgent", flag)
    assert machine.sc("start", "VaroAgent").rc == 0
    state, first = machine.wait_service_state("RUNNING")
    assert state == "RUNNING", state
    failed_at = datetime.datetime.now(datetime.timezone.utc)
    if ending == "taskkill":
        r = machine.run("taskkill.exe", ["/F", "/T", "/PID", str(first)])
        assert r.rc == 0, r
    elif ending == "stop":
        assert machine.sc("stop", "VaroAgent").rc == 0
    if not restarts:
        # From the moment the first run has ended: a restart the bed queued would either have run
        # by then or still be waiting in its `sc.exe bed-restart`.
        assert machine.wait_service_state("STOPPED", timeout=20)[0] == "STOPPED"
        time.sleep(4)  # well past the delay
        assert len(running_lines(machine.agent_log())) == 1, machine.agent_log()
        assert machine.service_state()[0] == "STOPPED"
        assert machine.processes("sc.exe") == [], "a restart is still queued"
        return
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline and len(running_lines(machine.agent_log())) < 2:
        time.sleep(0.3)
    log = machine.agent_log()
    runs = running_lines(log)
    assert len(runs) >= 2 and runs[1][1] != first, log
    if ending not in ("taskkill", "stop"):
        failed_at = ended_at(log, ending)
    assert (runs[1][0] - failed_at).total_seconds() >= 2.4, log  # not before the delay
    r = machine.run("reg.exe", ["query", r"HKLM\SYSTEM\CurrentControlSet\Services\VaroAgent", "/v",
                                "BedRecoveryRestarts"])
    assert re.search(r"BedRecoveryRestarts\s+REG_DWORD\s+0x[1-9]", r.stdout), r
    # A start while the restarted build runs answers 1056, which the installer counts as started.
    if ending == "taskkill":
        assert machine.wait_service_state("RUNNING")[0] == "RUNNING"
        r = machine.sc("start", "VaroAgent")
        assert r.rc == 1056 % 256 and "FAILED 1056" in r.stdout, r
