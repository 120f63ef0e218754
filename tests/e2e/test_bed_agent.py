"""Self-tests of the test agent's enroll command and of the echoargs helper."""

import hashlib
import json

import pytest

from bed import read_script
from test_bed_services import AGENT, install_agent



def enroll(machine, server="https://portal.example:8443", code="K-123 secret", mode="persistent"):
    return machine.run(machine.unix_path(AGENT), ["enroll", "--server", server, "--code", code, "--support-mode", mode])


def test_agent_build_carries_its_script(agent_build):
    data = agent_build(version="9", enroll_stdout="line one\nline \"two\"", spawn_child=True)
    assert read_script(data) == {"version": "9", "enroll_stdout": "line one\nline \"two\"", "spawn_child": "1"}
    assert read_script(agent_build()) == {"version": "1"}
    assert len(data) > 1024
    with pytest.raises(ValueError):
        agent_build(service="dance")


def test_enroll_writes_config_and_log_without_the_key(machine, agent_build):
    install_agent(machine, agent_build, version="3", enroll_stdout="Enrolled.\n")
    r = enroll(machine, mode="ad_hoc")
    assert (r.rc, r.stdout, r.stderr) == (0, "Enrolled.\n", ""), r
    toml = machine.read_text(r"C:\ProgramData\Varo\agent.toml")
    assert 'support_mode = "ad_hoc"' in toml and 'server_url = "https://portal.example:8443"' in toml
    assert 'agent_version = "3"' in toml
    assert f'enrollment_key_sha256 = "{hashlib.sha256(b"K-123 secret").hexdigest()}"' in toml
    log = machine.agent_log()
    assert "enroll server=https://portal.example:8443 support_mode=ad_hoc code_len=12" in log and "[v3 pid" in log
    assert "K-123" not in log and "K-123" not in toml


def test_scripted_enroll_failure(machine, agent_build):
    install_agent(machine, agent_build, enroll_exit=2, enroll_stdout="out text\n", enroll_stderr="bad key\nreally\n")
    r = enroll(machine)
    assert (r.rc, r.stdout, r.stderr) == (2, "out text\n", "bad key\nreally\n"), r
    assert machine.read_text(r"C:\ProgramData\Varo\agent.toml") is None
    assert "exit=2" in machine.agent_log()


def test_enroll_can_write_another_mode_than_asked(machine, agent_build):
    install_agent(machine, agent_build, toml_support_mode="ad_hoc")
    assert enroll(machine, mode="persistent").rc == 0
    assert 'support_mode = "ad_hoc"' in machine.read_text(r"C:\ProgramData\Varo\agent.toml")


def test_echoargs_reports_argv_and_writes_as_told(machine):
    args = ['"C:\\Program Files\\Varo\\varo-agent.exe" service', "", "a\\\\b", "tab\there", "ünï"]
    r = machine.tool("echoargs", *args)
    assert r.rc == 0, r
    seen = json.loads(r.stdout)
    assert seen["argv"][1:] == args and seen["argv_shell"][1:] == args, seen

    r = machine.tool("echoargs", env={"ECHOARGS_STDERR_BYTES": "70000", "ECHOARGS_STDOUT_HEX": "41ff0d0a",
                                      "ECHOARGS_EXIT": "1060"})
    assert (r.rc, r.stdout_bytes, len(r.stderr_bytes)) == (1060 % 256, b"A\xff\r\n", 70000), r


def test_running_agent_writes_session_file_and_extra_log_lines(machine, agent_build):
    from test_bed_processes import start_agent
    start_agent(machine, agent_build, operator_name="Ada \"L\"", log_lines="first extra\nsecond extra")
    session = json.loads(machine.read_text(r"C:\ProgramData\Varo\adhoc_session.json"))
    assert session == {"operator_name": 'Ada "L"'}
    log = machine.agent_log().splitlines()
    assert [l.split("] ", 1)[1] for l in log[-2:]] == ["first extra", "second extra"], log


def test_agent_holding_its_exe_blocks_overwriting_it(machine, agent_build, tmp_path):
    from test_bed_processes import start_agent
    start_agent(machine, agent_build, hold_exe=True)
    assert "holding own exe without sharing" in machine.agent_log()
    src = machine.windows_path(machine.winbed / "echoargs.exe")
    r = machine.run("cmd.exe", ["/c", "copy", "/y", src, AGENT])
    assert r.rc != 0, r
    assert machine.sc("stop", "VaroAgent").rc == 0
    assert machine.wait_service_state("STOPPED")[0] == "STOPPED"
    r = machine.run("cmd.exe", ["/c", "copy", "/y", src, AGENT])
    assert r.rc == 0, r


def test_a_run_past_its_timeout_is_ended(machine):
    r = machine.tool("echoargs", timeout=3, env={"ECHOARGS_SLEEP_MS": "600000"})
    assert r.timed_out, r
    assert machine.processes("echoargs.exe") == []
    # The processes the timed-out program started end with it.
    echo = machine.windows_path(machine.winbed / "echoargs.exe")
    r = machine.run("cmd.exe", ["/c", echo], timeout=3, env={"ECHOARGS_SLEEP_MS": "600000"})
    assert r.timed_out, r
    assert machine.processes("echoargs.exe") == []
