"""The key stays in the footer: a careless test agent writes the enrollment key it was given to
agent.log, its standard output and its standard error. The installer passes the key on the
agent's command line (the agent's contract needs it) but shows "[enrollment key]" wherever the
agent's texts would carry it: the excerpt of agent.log, the failure text, stderr, the result
line and the installer log."""

from __future__ import annotations

from test_install import KEY, install, last_line

PLACEHOLDER = "[enrollment key]"


def test_a_successful_enrollment_shows_the_placeholder_in_the_excerpt(machine, stamp, tmp_path, portal, agent_build):
    portal.set_build(agent_build(version="2", leak_key=1))
    r = install(machine, stamp, tmp_path, portal)  # asserts the key is nowhere in stdout, stderr or the log
    assert (r.rc, last_line(r)) == (0, "INSTALL_OK"), r
    # The agent did write it: the excerpt shows the placeholder in its place.
    assert f"enrolling with key {KEY}" in machine.agent_log()
    assert f"enrolling with key {PLACEHOLDER}" in r.stdout, r


def test_a_failed_enrollment_shows_the_placeholder_everywhere(machine, stamp, tmp_path, portal, agent_build):
    portal.set_build(agent_build(version="2", leak_key=1, enroll_exit=3))
    r = install(machine, stamp, tmp_path, portal)
    assert r.rc == 1, r
    server = portal.url
    assert last_line(r) == ("INSTALL_FAILED:varo-agent enroll exited with code 3 | "
                            f"enroll: using key {PLACEHOLDER} |  | enroll: key {PLACEHOLDER} sent to {server}"), r
    assert f"enroll: key {PLACEHOLDER} sent to {server}" in r.stderr, r
    assert f"enrolling with key {PLACEHOLDER}" in r.stdout, r
    assert f"enrolling with key {KEY}" in machine.agent_log()
