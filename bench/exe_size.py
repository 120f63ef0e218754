#!/usr/bin/env python3
"""Prints the size of the stamped release varo-installer.exe and what it is made of.

usage: exe_size.py STAMPED.exe LINKER.map [GOAL_BYTES]

The breakdown comes from the linker's map file: every input section that made it into the
image, grouped by where it came from (our own objects one by one, the embedded root
certificates, libstdc++ split into locale / iostreams / exceptions / the rest, the unwinder, the
MinGW runtime, import thunks), then the largest single functions and tables. The PE section
sizes come from objdump.
"""
from __future__ import annotations

import collections
import pathlib
import re
import subprocess
import sys

OBJDUMP = "x86_64-w64-mingw32-objdump"
CXXFILT = "x86_64-w64-mingw32-c++filt"

OUTPUT_SECTION = re.compile(r"^(\.\w+|/\d+)\s+0x[0-9a-f]+\s+0x([0-9a-f]+)")
INPUT_FULL = re.compile(r"^ (\S+)\s+0x[0-9a-f]+\s+0x([0-9a-f]+)\s+(.+)$")
INPUT_NAME_ONLY = re.compile(r"^ (\S+)$")
INPUT_CONTINUED = re.compile(r"^\s+0x[0-9a-f]+\s+0x([0-9a-f]+)\s+(.+)$")
# Output sections that are in the file (debug sections of a stripped exe are not).
IMAGE_SECTIONS = {".text", ".data", ".rdata", ".pdata", ".xdata", ".bss", ".idata", ".CRT", ".tls", ".rsrc",
                  ".reloc", ".eh_frame"}

STDCXX_GROUPS = [
    ("locale", re.compile(r"locale|facets|ctype|codecvt|messages|monetary|numeric_members|time_members|"
                          r"collate|c\+\+locale|wlocale")),
    ("iostreams", re.compile(r"ios|stream|basic_file|stdio_|globals_io|streambuf")),
    ("exceptions and RTTI", re.compile(r"eh_|exception|functexcept|stdexcept|snprintf_lite|tinfo|"
                                       r"class_type_info|type_info|guard|pure|throw")),
    ("strings", re.compile(r"string")),
]


def origin(path: str) -> str:
    m = re.search(r"([^/]+\.a)\((.+)\)$", path)
    archive, member = (m.group(1), m.group(2)) if m else (None, pathlib.Path(path).name)
    if "embedded_roots" in member:
        return "varo: embedded root certificates"
    if archive in ("libvaro_core.a", "libvaro_win.a") or member.endswith(".cc.obj"):
        return f"varo: {member.removesuffix('.obj')}"
    if ".ltrans" in member:
        return "varo and inlined library code (LTO partitions)"
    if archive == "libstdc++.a":
        for name, pattern in STDCXX_GROUPS:
            if pattern.search(member):
                return f"libstdc++: {name}"
        return "libstdc++: other"
    if archive in ("libgcc.a", "libgcc_eh.a"):
        return "libgcc (unwinder, helpers)"
    if archive == "libwinpthread.a":
        return "winpthreads"
    if archive and re.match(r"lib(mingw|msvcr|ucrt|moldname)", archive) or member.startswith("crt"):
        return "MinGW C runtime"
    if archive and archive.startswith("lib"):
        return "import thunks and tables (Windows DLLs)"
    if member.endswith(".res") or "rc.res" in path:
        return "resources (version, manifest)"
    return "other: " + member


def parse_map(text: str):
    """Yields (output section, input section, size, origin) for what the image holds."""
    body = text.split("Linker script and memory map", 1)[-1]
    out_section, pending = None, None
    for line in body.splitlines():
        m = OUTPUT_SECTION.match(line)
        if m:
            out_section, pending = m.group(1), None
            continue
        if out_section not in IMAGE_SECTIONS:
            continue
        m = INPUT_FULL.match(line)
        if m and not m.group(3).startswith("0x"):
            yield out_section, m.group(1), int(m.group(2), 16), origin(m.group(3).strip())
            pending = None
            continue
        m = INPUT_NAME_ONLY.match(line)
        if m and not line.startswith(" *"):
            pending = m.group(1)
            continue
        m = INPUT_CONTINUED.match(line)
        if m and pending:
            yield out_section, pending, int(m.group(1), 16), origin(m.group(2).strip())
            pending = None


def pe_sections(exe: pathlib.Path):
    out = subprocess.run([OBJDUMP, "-h", str(exe)], capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        parts = line.split()
        if len(parts) >= 7 and parts[0].isdigit():
            yield parts[1], int(parts[2], 16)


def demangle(names):
    r = subprocess.run([CXXFILT], input="\n".join(names), capture_output=True, text=True)
    return r.stdout.splitlines() if r.returncode == 0 else list(names)


def mib(n: int) -> str:
    return f"{n / (1 << 20):.2f} MiB"


def main(argv) -> int:
    if len(argv) < 3:
        raise SystemExit(__doc__)
    exe, map_file = pathlib.Path(argv[1]), pathlib.Path(argv[2])
    goal = int(argv[3]) if len(argv) > 3 else 1_500_000
    size = exe.stat().st_size
    print(f"stamped release exe: {exe.name}: {size} bytes ({mib(size)}, {size / 1e6:.2f} MB); "
          f"goal {goal / 1e6:.2f} MB: {'met' if size <= goal else 'NOT met'} "
          f"(ratio {size / goal:.2f})")

    print("\nPE sections (bytes):")
    for name, sec_size in pe_sections(exe):
        print(f"  {name:10} {sec_size:>9}  {sec_size / size:6.1%}")

    entries = list(parse_map(map_file.read_text(errors="replace")))
    by_origin = collections.Counter()
    for _, _, n, where in entries:
        by_origin[where] += n
    total = sum(by_origin.values())
    print(f"\nwhere the image's bytes come from (linker map, {total} bytes of sections):")
    for where, n in by_origin.most_common(25):
        print(f"  {n:>9}  {n / total:6.1%}  {where}")
    rest = total - sum(n for _, n in by_origin.most_common(25))
    if rest:
        print(f"  {rest:>9}  {rest / total:6.1%}  ({len(by_origin) - 25} smaller origins)")

    unwind = sum(n for sec, _, n, _ in entries if sec in (".pdata", ".xdata"))
    print(f"\nunwind tables for exceptions and SEH (.pdata + .xdata): {unwind} bytes")

    # Why the heavy library parts are in at all: the first reference from outside libstdc++.
    head = map_file.read_text(errors="replace").split("Memory Configuration", 1)[0].splitlines()
    reasons = []
    for line, why in zip(head, head[1:]):
        m = re.match(r"^\S*libstdc\+\+\.a\((.+)\)$", line)
        if m and "libstdc++" not in why and origin(f"libstdc++.a({m.group(1)})") != "libstdc++: other":
            reasons.append(f"  {m.group(1)} <- {why.strip()[:110]}")
    print("\nlibstdc++ locale / iostreams / strings / exceptions pulled in directly by:")
    print("\n".join(reasons) if reasons else "  (nothing)")

    # With -ffunction-sections / -fdata-sections (and for every COMDAT) an input section is named
    # after its one symbol: ".text$<mangled>", ".rdata$<mangled>".
    largest = sorted(((n, sec, name.split("$", 1)[1], where) for sec, name, n, where in entries if "$" in name),
                     reverse=True)[:20]
    names = demangle([symbol for _, _, symbol, _ in largest])
    print("\nlargest single functions and tables:")
    for (n, sec, _, where), pretty in zip(largest, names):
        print(f"  {n:>8}  {sec:7} {pretty[:90]}  [{where}]")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
