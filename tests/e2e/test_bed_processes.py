"""Self-tests of the bed's process side: the tasklist, taskkill and powershell stand-ins on
real Wine processes and services."""

import re

from test_bed_services import create, install_agent

PID_SCRIPT = "(Get-CimInstance Win32_Service -Filter \"Name='VaroAgent'\").ProcessId"
STOP_SCRIPT = ("Start-Sleep -Seconds 20; $s = Get-Service -Name 'VaroAgent' -ErrorAction SilentlyContinue; "
               "if ($s -and $s.Status -eq 'Running') { Stop-Service -Name 'VaroAgent' -ErrorAction SilentlyContinue }")


def start_agent(machine, agent_build, **script):
    install_agent(machine, agent_build, **script)
    assert create(machine).rc == 0
    assert machine.sc("start", "VaroAgent").rc == 0
    state, pid = machine.wait_service_state("RUNNING")
    assert state == "RUNNING" and pid
    return pid


def test_tasklist_finds_images_case_insensitively_and_says_when_none(machine, agent_build):
    r = machine.run("tasklist.exe", ["/FI", "IMAGENAME eq varo-agent.exe", "/NH", "/FO", "CSV"])
    assert (r.rc, r.stdout) == (0, "INFO: No tasks are running which match the specified criteria.\r\n"), r

    pid = start_agent(machine, agent_build)
    r = machine.run("tasklist.exe", ["/FI", "IMAGENAME eq VARO-AGENT.EXE", "/NH", "/FO", "CSV"])
    assert r.rc == 0, r
    assert re.fullmatch(rf'"varo-agent\.exe","{pid}","(Services|Console)","\d+","[\d,]+ K"\r\n', r.stdout), r

    r = machine.run("tasklist.exe", ["/FI", "IMAGENAME eq varo-agent.exe"])
    lines = r.stdout.split("\r\n")
    assert lines[1] == "Image Name                     PID Session Name        Session#    Mem Usage", r
    assert lines[2] == "========================= ======== ================ =========== ============", r
    assert re.fullmatch(rf"varo-agent\.exe {' ' * 11}\s*{pid} .{{16}} +\d+ +[\d,]+ K", lines[3]), r


def test_taskkill_tree_ends_children_first_and_the_service_stops(machine, agent_build):
    pid = start_agent(machine, agent_build, spawn_child=True)
    others = [p for _, p in machine.processes("varo-agent.exe") if p != pid]
    assert len(others) == 1, machine.processes()
    child = others[0]

    r = machine.run("taskkill.exe", ["/F", "/T", "/PID", str(pid)])
    assert r.rc == 0, r
    lines = r.stdout.splitlines()
    assert all(l.startswith("SUCCESS: The process with PID ") for l in lines), r
    child_line = f"SUCCESS: The process with PID {child} (child process of PID {pid}) has been terminated."
    root_line = [i for i, l in enumerate(lines) if l.startswith(f"SUCCESS: The process with PID {pid} (")]
    assert child_line in lines and root_line, r
    assert lines.index(child_line) < root_line[0] == len(lines) - 1, r
    assert machine.processes("varo-agent.exe") == []
    # Wine alone would keep the service RUNNING with a dead PID; the stand-in asked the SCM first.
    assert machine.service_state() == ("STOPPED", None)


def test_taskkill_ends_a_service_that_ignores_stop_requests(machine, agent_build):
    pid = start_agent(machine, agent_build, service="ignore_stop")
    r = machine.sc("stop", "VaroAgent")
    assert r.rc == 1052 % 256 and "[SC] ControlService FAILED 1052:" in r.stdout, r
    r = machine.run("taskkill.exe", ["/F", "/T", "/PID", str(pid)])
    assert r.rc == 0 and f"PID {pid} " in r.stdout, r
    assert machine.processes("varo-agent.exe") == []
    assert machine.service_state()[0] == "STOPPED"


def test_taskkill_of_a_missing_process(machine):
    r = machine.run("taskkill.exe", ["/F", "/T", "/PID", "999999"])
    assert r.rc == 128, r
    assert (r.stdout, r.stderr) == ("", 'ERROR: The process "999999" not found.\r\n'), r


def test_powershell_reports_the_service_pid_and_0_when_stopped(machine, agent_build):
    args = ["-NoProfile", "-NonInteractive", "-Command", PID_SCRIPT]
    r = machine.run("powershell.exe", args)
    assert (r.rc, r.stdout) == (0, ""), r  # no such service: the property of $null prints nothing
    pid = start_agent(machine, agent_build)
    r = machine.run("powershell.exe", args)
    assert (r.rc, r.stdout) == (0, f"{pid}\r\n"), r
    assert machine.sc("stop", "VaroAgent").rc == 0
    assert machine.wait_service_state("STOPPED")[0] == "STOPPED"
    r = machine.run("powershell.exe", args)
    assert (r.rc, r.stdout) == (0, "0\r\n"), r


def test_powershell_delayed_stop_stops_a_running_service(machine, agent_build):
    start_agent(machine, agent_build)
    r = machine.run("powershell.exe", ["-NoProfile", "-WindowStyle", "Hidden", "-Command", STOP_SCRIPT],
                    env={"VARO_BED_PS_SLEEP_SECONDS": "1"})
    assert r.rc == 0, r
    assert machine.service_state() == ("STOPPED", None)


def test_powershell_refuses_any_other_script(machine):
    for args in (["-NoProfile", "-NonInteractive", "-Command", PID_SCRIPT.replace("ProcessId", "State")],
                 ["-NoProfile", "-Command", PID_SCRIPT],
                 ["-NoProfile", "-WindowStyle", "Hidden", "-Command", STOP_SCRIPT.replace("Running", "Stopped")]):
        r = machine.run("powershell.exe", args)
        assert r.rc == 1 and "unknown invocation" in r.stderr and r.stdout == "", (args, r)


def test_leftover_processes_under_update_names_are_found_and_ended(machine):
    names = ["varo-agent.exe.old", "varo-agent.exe.new", "varo-support.exe"]
    pids = {name: machine.start_leftover(name) for name in names}
    for name, pid in pids.items():
        r = machine.run("tasklist.exe", ["/FI", f"IMAGENAME eq {name}", "/NH", "/FO", "CSV"])
        assert r.stdout.startswith(f'"{name}","{pid}",'), r
    r = machine.run("taskkill.exe", ["/F", "/T", "/PID", str(pids["varo-support.exe"])])
    assert r.rc == 0, r
    assert machine.processes("varo-support.exe") == []
    machine.reset()
    assert all(machine.processes(name) == [] for name in names)


def test_taskkill_by_image_name(machine):
    r = machine.run("taskkill.exe", ["/F", "/IM", "nothing-here.exe"])
    assert (r.rc, r.stderr) == (128, 'ERROR: The process "nothing-here.exe" not found.\r\n'), r
    pid = machine.start_leftover("varo-agent.exe.old")
    r = machine.run("taskkill.exe", ["/F", "/IM", "VARO-AGENT.EXE.OLD"])
    assert (r.rc, r.stdout) == (0, f'SUCCESS: The process "varo-agent.exe.old" with PID {pid} has been terminated.\r\n'), r
    assert machine.processes("varo-agent.exe.old") == []


def test_taskkill_of_its_callers_tree_ends_the_caller_and_survives(machine):
    # echoargs asks taskkill for its own tree: echoargs ends (it never prints its argv), taskkill
    # lives on to report it on the handles it shares with echoargs.
    # taskkill writes its report after echoargs has ended, and the run is over when echoargs is:
    # on a busy machine the report can come after the output was read. A few tries, then.
    for _ in range(3):
        r = machine.tool("echoargs", "went-on", env={"ECHOARGS_RUN": "taskkill.exe /F /T /PID {pid}"})
        assert r.rc == 1 and "went-on" not in r.stdout, r
        if r.stdout:
            break
    assert re.fullmatch(r"SUCCESS: The process with PID \d+ \(child process of PID \d+\) has been terminated\.\r\n",
                        r.stdout), r
