"""The test build (scripts/build.sh) trusts the tests' own root authority, so it names itself in
every run's installer log; its console texts stay those of a release. scripts/check_release.sh
proves that a release build holds neither the authority nor the notice."""

from __future__ import annotations

NOTICE = " WARN test build: trusts a test root authority; not for release"


def test_every_run_of_a_test_build_says_so_in_the_installer_log(machine, installer):
    for run in (1, 2):
        r = machine.run(installer, ["--help"], timeout=60)
        assert r.rc == 0, r
        assert "test build" not in r.stdout + r.stderr, r
        notices = [line for line in machine.installer_log(notices=True).splitlines() if line.endswith(NOTICE)]
        assert len(notices) == run, machine.installer_log(notices=True)
