"""Start-up of the real installer under Wine: the help screen, usage errors, settings errors of
un-stamped, damaged and oddly stamped copies, and the installer log that every run opens. None of
these runs reaches a front end, so they hold whatever front ends the build has. A window run
(no --non-interactive) that cannot start also shows its error in a message box and ends once it
is dismissed: `start_error` dismisses it and checks that it said what stderr said."""

from __future__ import annotations

import datetime
import json
import re
import struct
import time

import pytest

from bed import payload_signature

MAGIC = b"VARO_PAYLOAD_V1\x00"
LOG = r"C:\ProgramData\Varo\installer.log"
KEY = "E2E-startup-key-7c4e-never-shown"

HELP = (
    "Install or update the Varo endpoint agent (Windows).\n"
    "\n"
    "Usage: {name} [OPTIONS]\n"
    "\n"
    "Options:\n"
    "      --server <SERVER>              Override the server URL. When the .exe was produced by the "
    "portal's \"Download Windows installer\" button the URL is embedded in a small footer at the end "
    "of the file (a \"PE overlay\"); this flag is only needed for ad-hoc / scripted runs\n"
    "      --site <SITE>                  Site UUID this endpoint belongs to. Same precedence rules as "
    "`--server`; usually picked up from the embedded footer\n"
    "      --code <CODE>                  Enrollment code. Same precedence rules as `--server` / "
    "`--site`; the seamless-enroll path reads it from the embedded footer and this flag is only "
    "needed when the .exe is the un-stamped vanilla build (e.g. running it manually for debugging)\n"
    "      --support-mode <SUPPORT_MODE>  Override support lifecycle for scripted portal downloads\n"
    "      --non-interactive              Skip user-facing prompts and use console/script path\n"
    "      --uninstall                    Remove the Varo agent from this device (its service, files and "
    "support-session registration); needs no server URL or key. With --non-interactive the last line is UNINSTALL_OK or "
    "UNINSTALL_FAILED:<reason>\n"
    "  -h, --help                         Print help\n"
)

NO_SERVER = (
    "Error: no server URL available. Re-download the Windows installer from the Varo portal "
    "(Sites \u2192 your site \u2192 'Download Windows installer'); that copy is pre-stamped with this "
    "site's server URL and enrollment key.\n"
)
NO_KEY = (
    "Error: no enrollment key available. Re-download the Windows installer from the Varo portal "
    "(Sites \u2192 your site \u2192 'Download Windows installer'); that copy is pre-stamped with this "
    "site's enrollment key.\n"
)


def footer(json_bytes: bytes, length: int | None = None, magic: bytes = MAGIC) -> bytes:
    return json_bytes + struct.pack("<Q", len(json_bytes) if length is None else length) + magic


def copy_with(installer, tmp_path, tail: bytes, name="varo-installer.exe"):
    """A copy of the installer with `tail` appended (a footer varo-stamp would refuse to write)."""
    out = tmp_path / name
    out.write_bytes(installer.read_bytes() + tail)
    return out


def payload(**members) -> bytes:
    """Footer JSON signed with the test portal key, as the portal would sign it."""
    base = {"server_url": "http://127.0.0.1:9", "site_id": "site-1", "enrollment_key": KEY}
    base.update(members)
    base = {k: v for k, v in base.items() if v is not None}
    if all(isinstance(v, str) for v in base.values()):
        base["signature"] = payload_signature(base)
    return json.dumps(base).encode()


def start_error(machine, exe, args=(), env=None):
    """A window run that stops at its settings: the box shows the same error, titled as the
    installer, and the process waits for it to be dismissed."""
    r, box = machine.run_window_start_error(exe, args, timeout=60, env=env)
    assert not r.timed_out, r
    assert box and box[0] == "Varo Endpoint Setup", (box, r)
    said = r.stderr.removeprefix("Error: ").strip()
    assert any(said and said in t.replace("\r\n", "\n") for t in box[1:]), (box, r)
    return r


def test_help_prints_the_exact_screen_and_still_opens_the_log(machine, installer, tmp_path):
    assert not machine.unix_path(LOG).exists()
    for flag in ("--help", "-h"):
        r = machine.run(installer, [flag], timeout=60)
        assert r.rc == 0, r
        assert r.stdout_bytes.replace(b"\r\n", b"\n").decode() == HELP.format(name="varo-installer.exe"), r
        assert r.stderr == "", r
    # The log is set up before the command line is looked at.
    assert machine.unix_path(LOG).exists()
    # A copy saved under another name shows that name in the usage line.
    renamed = tmp_path / "Setup Varo (1).exe"
    renamed.write_bytes(installer.read_bytes())
    r = machine.run(renamed, ["--help"], timeout=60)
    assert r.rc == 0 and "\nUsage: Setup Varo (1).exe [OPTIONS]\n" in r.stdout, r


@pytest.mark.parametrize("args, problem", [
    (["https://portal.example"], "unexpected argument 'https://portal.example' found"),
    (["--server"], "a value is required for '--server <SERVER>' but none was supplied"),
    (["--non-interactive", "--non-interactive"], "the argument '--non-interactive' cannot be used multiple times"),
])
def test_usage_errors_exit_2_with_the_parser_report(machine, installer, args, problem):
    r = machine.run(installer, args, timeout=60)
    assert r.rc == 2, r
    assert r.stdout == "", r
    assert r.stderr.replace("\r\n", "\n") == (
        f"error: {problem}\n\nUsage: varo-installer.exe [OPTIONS]\n\nFor more information, try '--help'.\n"), r


def test_unstamped_copy_without_options_fails_with_the_missing_server_message(machine, installer):
    r = start_error(machine, installer)
    assert r.rc == 1, r
    assert r.stderr == NO_SERVER, r
    assert r.stdout == "", r
    assert machine.unix_path(LOG).exists()


def test_unstamped_copy_with_only_a_server_asks_for_the_key(machine, installer):
    r = machine.run(installer, ["--server", "http://127.0.0.1:9", "--non-interactive"], timeout=60)
    assert r.rc == 1, r
    assert r.stderr == NO_KEY, r


def test_payload_with_an_unsupported_support_mode_is_named(machine, installer, tmp_path):
    exe = copy_with(installer, tmp_path, footer(payload(support_mode="Ad_Hoc")))
    r = start_error(machine, exe)
    assert r.rc == 1, r
    assert r.stderr == "Error: unsupported support mode: Ad_Hoc\n", r
    # The command line wins over the payload, value by value: the mode is fixed, the key still
    # comes from the footer, so the run gets past the settings (to whatever front end is built).
    r = start_error(machine, exe, ["--support-mode", "bogus"])
    assert r.rc == 1 and r.stderr == "Error: unsupported support mode: bogus\n", r
    assert KEY not in r.stdout + r.stderr


# Named by the case alone: the signatures in the footers differ from one collection to the next
# (ECDSA), and the workers of a parallel run must collect the same tests.
@pytest.mark.parametrize("name, tail", [
    ("length zero", footer(payload(), length=0)),
    ("length beyond the file", footer(payload(), length=1 << 40)),
    ("magic without its zero byte", footer(payload(), magic=MAGIC[:-1] + b"1")),
    ("duplicate member", footer(b'{"server_url":"http://a","site_id":"","enrollment_key":"k","server_url":"http://b"}')),
    ("null site", footer(payload(site_id=None)[:-1] + b', "site_id": null}')),
    ("trailing byte after the JSON", footer(payload() + b"x")),
    ("blank server", footer(payload(server_url="\u3000 "))),
    ("empty key", footer(payload(enrollment_key=""))),
], ids=lambda value: value if isinstance(value, str) else "footer")
def test_damaged_or_rejected_footer_behaves_as_unstamped(machine, installer, tmp_path, name, tail):
    exe = copy_with(installer, tmp_path, tail)
    r = start_error(machine, exe)
    assert r.rc == 1, r
    assert r.stderr == NO_SERVER, r


def test_stamped_copy_made_by_varo_stamp_is_read(machine, installer, stamp, tmp_path):
    # The payload is found and used: only the mode given on the command line is wrong.
    exe = stamp(tmp_path, "http://127.0.0.1:9/", KEY, site="site-9", mode="ad_hoc")
    r = start_error(machine, exe, ["--support-mode", "AD_HOC"])
    assert r.rc == 1 and r.stderr == "Error: unsupported support mode: AD_HOC\n", r
    # The same copy with an overriding server of spaces: the payload's server is not used.
    r = start_error(machine, exe, ["--server", "   "])
    assert r.rc == 1 and r.stderr == NO_SERVER, r


def test_enrollment_key_never_appears_in_output_or_log(machine, installer, stamp, tmp_path):
    exe = stamp(tmp_path, "http://127.0.0.1:9", KEY, site="site-1")
    bad_mode = copy_with(installer, tmp_path, footer(payload(support_mode="later")), name="bad-mode.exe")
    runs = [
        machine.run(exe, ["--help"], timeout=60, env={"VARO_LOG": "trace"}),
        machine.run(exe, ["--site"], timeout=60, env={"VARO_LOG": "trace"}),
        start_error(machine, exe, ["--support-mode", "x"], env={"VARO_LOG": "trace"}),
        start_error(machine, bad_mode, env={"VARO_LOG": "trace"}),
        start_error(machine, bad_mode, ["--code", KEY + "-typed", "--support-mode", "y"]),
    ]
    for r in runs:
        assert not r.timed_out, r
        assert KEY not in r.stdout and KEY not in r.stderr, r
    assert KEY not in machine.installer_log()


def test_log_file_is_never_truncated_and_a_blocked_log_changes_nothing(machine, installer, probe):
    log = machine.unix_path(LOG)
    assert machine.run(installer, ["--help"], timeout=60).rc == 0
    log.write_text("line of an earlier run\n")
    assert machine.run(installer, ["--help"], timeout=60).rc == 0
    # Nothing is logged at start-up (but a test build's notice), and an existing log is never
    # truncated.
    assert machine.installer_log() == "line of an earlier run\n"
    # A log that cannot be opened (held without sharing by another program): the run goes on and
    # events reach the console alone, silently.
    with machine.held(LOG):
        r = machine.run(installer, ["--help"], timeout=60)
        assert r.rc == 0 and r.stdout.startswith("Install or update the Varo endpoint agent"), r
        assert r.stderr == "", r
        r = machine.run(probe, ["log_warn", "console only"], timeout=60)
    assert r.rc == 0 and r.stderr == "", r
    assert " WARN\x1b[0m console only\n" in r.stdout, repr(r.stdout)
    assert machine.installer_log() == "line of an earlier run\n"


# ---- the log and host layers driven through varo-probe -------------------------------------

LINE = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z"


def test_warn_event_reaches_console_styled_and_file_plain(machine, probe):
    r = machine.run(probe, ["log_warn", "force-killing process", 'what=leftover "varo"\tagent'], timeout=60)
    assert r.rc == 0, r
    log = machine.installer_log()
    assert re.fullmatch(LINE + r'  WARN force-killing process what="leftover \\"varo\\"\\tagent"\n', log), log
    assert re.fullmatch("\x1b\\[2m" + LINE + "\x1b\\[0m \x1b\\[33m WARN\x1b\\[0m force-killing process "
                        "\x1b\\[3mwhat\x1b\\[0m\x1b\\[2m=\x1b\\[0m" + re.escape('"leftover \\"varo\\"\\tagent"') + "\n",
                        r.stdout), repr(r.stdout)
    # The console and the file carry the same timestamp, and it is the real UTC time.
    stamp = log[:27]
    assert stamp in r.stdout
    when = datetime.datetime.strptime(stamp, "%Y-%m-%dT%H:%M:%S.%fZ").replace(tzinfo=datetime.timezone.utc)
    assert abs((datetime.datetime.now(datetime.timezone.utc) - when).total_seconds()) < 3600
    assert "debug event" not in log + r.stdout


@pytest.mark.parametrize("value, written", [("error", False), ("warn", True), ("no such level", True)])
def test_filter_variable_under_wine(machine, probe, value, written):
    r = machine.run(probe, ["log_warn", "m-" + value.replace(" ", "-")], timeout=60, env={"VARO_LOG": value})
    assert r.rc == 0 and r.stderr == "", r
    assert (("m-" + value.replace(" ", "-")) in machine.installer_log()) == written
    assert (("m-" + value.replace(" ", "-")) in r.stdout) == written


def test_runs_append_to_the_same_log(machine, probe):
    assert machine.run(probe, ["log_warn", "first run"], timeout=60).rc == 0
    assert machine.run(probe, ["log_warn", "second run"], timeout=60).rc == 0
    lines = machine.installer_log().splitlines()
    assert [l.split("  WARN ")[1] for l in lines] == ["first run", "second run"], lines


def test_host_facts_under_wine(machine, probe):
    r = machine.run(probe, ["host_info", "VARO_PROBE_VALUE"], timeout=60, env={"VARO_PROBE_VALUE": "Zürich\u3000x"})
    assert r.rc == 0, r
    facts = dict(line.split("=", 1) for line in r.stdout.splitlines())
    assert facts["exe"].lower().endswith("\\varo-probe.exe"), facts
    assert int(facts["pid"]) > 0
    assert facts["temp"].endswith("\\"), facts
    assert abs(int(facts["system_ns"]) - time.time_ns()) < 3600 * 10**9, facts
    assert facts["env"] == "[Zürich\u3000x]", facts
    r = machine.run(probe, ["host_info", "VARO_PROBE_NOT_SET"], timeout=60)
    assert dict(line.split("=", 1) for line in r.stdout.splitlines())["env"] == "<unset>", r


def with_reloc_entry_changed(installer, tmp_path):
    """A copy whose .reloc differs in one entry the loader skips (a padding entry, type 0, given
    another offset): the program runs the same, but its file is no longer the one that was built."""
    data = bytearray(installer.read_bytes())
    pe, = struct.unpack_from("<I", data, 0x3C)
    count, optional_size = struct.unpack_from("<H", data, pe + 6)[0], struct.unpack_from("<H", data, pe + 20)[0]
    table = pe + 24 + optional_size
    for i in range(count):
        at = table + 40 * i
        if data[at:at + 8].rstrip(b"\0") == b".reloc":
            virtual_size, _, _, raw_offset = struct.unpack_from("<IIII", data, at + 8)
            break
    else:
        pytest.fail("the build has no .reloc section")
    pos = raw_offset
    while pos + 8 <= raw_offset + virtual_size:
        block, = struct.unpack_from("<I", data, pos + 4)
        assert block >= 8, "a malformed relocation block"
        for entry in range(pos + 8, pos + block, 2):
            if struct.unpack_from("<H", data, entry)[0] == 0:
                struct.pack_into("<H", data, entry, 0x0ABC)
                out = tmp_path / "varo-installer.exe"
                out.write_bytes(bytes(data))
                return out
        pos += block
    pytest.fail("no padding entry in .reloc")


def test_the_own_file_is_checked_against_the_digest_fixed_at_build_time(machine, installer, tmp_path):
    # The build as it is: accepted (the run gets as far as the missing settings).
    r = machine.run(installer, ["--non-interactive"], timeout=60)
    assert r.rc == 1 and r.stderr == NO_SERVER, r
    # The relocations are applied from the file, not compared with the running image: only the
    # digest tells the changed file from the built one.
    changed = with_reloc_entry_changed(installer, tmp_path)
    r = machine.run(changed, ["--non-interactive"], timeout=60)
    assert r.rc == 1, r
    # The first reader of the own file (the signature's, before the payload's) says so.
    assert r.stderr.startswith("Error: ") and r.stderr.endswith(
        ": the installer's file does not match the digest it was built with (it was changed after it was built)\n"), r
    assert r.stdout == "", r
