#!/usr/bin/env python3
"""Writes the C++ source of the built-in root authorities, and refreshes the reviewed set.

usage: embed_roots.py OUT.cc --roots ROOTS.pem [SOURCE...] [--test-ca PEM]
       embed_roots.py --refresh ROOTS.pem [FOLDER]

--roots ROOTS.pem is the reviewed root set kept in the repository (roots/public-roots.pem): a
header naming where and when it was taken and the trust it carries, then each certificate in
PEM after a comment block with its name and SHA-256 (and a distrust-after date where the source
records one). The build takes the set only when it matches its own header: a certificate
added, removed or changed without its lines and the header's count stops the build.
A SOURCE is a PEM file or a folder of *.crt files (read in name order), taken as it is.
--test-ca PEM adds a test authority after them, outside the reviewed set (test builds only).
Every certificate becomes one DER array, in input order, duplicates dropped.

--refresh ROOTS.pem writes the set anew from FOLDER (default: the Mozilla bundle of Debian's
ca-certificates package on this machine, /usr/share/ca-certificates/mozilla), for a person to
review with `git diff` and commit. The build itself never reads the machine's certificates.

The output is rewritten only when its text changes, so an unchanged set costs no rebuild.
"""
import base64
import datetime
import hashlib
import pathlib
import re
import subprocess
import sys

PEM = re.compile(rb"-----BEGIN CERTIFICATE-----\s*(.*?)\s*-----END CERTIFICATE-----", re.S)
MACHINE_BUNDLE = "/usr/share/ca-certificates/mozilla"
REFRESH = ("A change to the set is made by a person, reviewed and committed: take the machine's set with\n"
           "  python3 scripts/embed_roots.py --refresh roots/public-roots.pem\n"
           "review `git diff roots/` and commit it; or, after editing the file by hand, update the\n"
           "certificate's comment lines and the header's count.")


def pem_certificates(path):
    data = pathlib.Path(path).read_bytes()
    found = [base64.b64decode(b"".join(block.split())) for block in PEM.findall(data)]
    if not found:
        raise SystemExit(f"embed_roots.py: no certificate in {path}")
    return found


def certificates(source):
    """(file name, DER) of every certificate of a PEM file or a folder of *.crt files."""
    path = pathlib.Path(source)
    files = sorted(path.glob("*.crt")) if path.is_dir() else [path]
    if not files:
        raise SystemExit(f"embed_roots.py: no certificate in {source}")
    return [(f.name, der) for f in files for der in pem_certificates(f)]


def parse_reviewed(path):
    """The header fields and the (name, sha256, distrust_after, DER) entries of a reviewed set."""
    header, entries, pending = {}, [], {}
    in_header = True
    lines = pathlib.Path(path).read_text().splitlines()
    i = 0
    while i < len(lines):
        line = lines[i]
        if line.startswith("-----BEGIN CERTIFICATE-----"):
            end = next((j for j in range(i, len(lines)) if lines[j].startswith("-----END CERTIFICATE-----")), None)
            if end is None:
                raise SystemExit(f"embed_roots.py: {path}:{i + 1}: a certificate without its END line")
            der = base64.b64decode("".join(lines[i + 1:end]))
            if "name" not in pending or "sha256" not in pending:
                raise SystemExit(f"embed_roots.py: {path}:{i + 1}: a certificate without its name and SHA-256 lines "
                                 "(added without review?)\n" + REFRESH)
            entries.append((pending["name"], pending["sha256"], pending.get("distrust_after"), der, i + 1))
            pending = {}
            in_header = False
            i = end + 1
            continue
        text = line[1:].strip() if line.startswith("#") else None
        if text is None:
            if line.strip():
                raise SystemExit(f"embed_roots.py: {path}:{i + 1}: neither a comment nor a certificate")
            in_header = False  # the header ends at the first empty line
        elif in_header and ":" in text and text.split(":", 1)[0] in ("Source", "Taken", "Trust", "Distrust-after",
                                                                      "Certificates"):
            key, value = (s.strip() for s in text.split(":", 1))
            header[key] = value
        elif text.startswith("SHA-256:"):
            pending["sha256"] = text.split(":", 1)[1].strip()
        elif text.startswith("Distrust-after:"):
            pending["distrust_after"] = text.split(":", 1)[1].strip()
        elif not in_header:
            pending["name"] = text
        i += 1
    return header, entries


def check_reviewed(path):
    """The DER certificates of a reviewed set; stops with the reason when the set and its header differ."""
    header, entries = parse_reviewed(path)
    problems = [f"  the header has no '{key}:' line" for key in ("Source", "Trust", "Certificates")
                if key not in header]
    for name, digest, _, der, line in entries:
        actual = hashlib.sha256(der).hexdigest()
        if actual != digest:
            problems.append(f"  {name} (line {line}): the certificate's SHA-256 is {actual}, its header says {digest}"
                            " (changed without review?)")
    counted = header.get("Certificates", "")
    if counted and counted != str(len(entries)):
        problems.append(f"  the header counts {counted} certificates, the file holds {len(entries)}"
                        " (one added or removed without review?)")
    seen = set()
    for name, _, _, der, line in entries:
        if der in seen:
            problems.append(f"  {name} (line {line}) is in the set twice")
        seen.add(der)
    if problems:
        raise SystemExit(f"embed_roots.py: the reviewed root set {path} does not match its header:\n"
                         + "\n".join(problems) + "\n" + REFRESH)
    return [(name, der) for name, _, _, der, _ in entries]


def package_version():
    try:
        return subprocess.run(["dpkg-query", "-W", "-f=${Version}", "ca-certificates"],
                              capture_output=True, text=True, check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return "unknown"


def refresh(path, folder):
    certs = certificates(folder)
    lines = [
        "# The public root authorities varo-installer.exe trusts for its HTTPS connections; a release",
        "# is built from this file alone, and a change to it is reviewed in its commit.",
        "# Written by `python3 scripts/embed_roots.py --refresh roots/public-roots.pem`; the build checks",
        "# every certificate against its SHA-256 line and the count below, and stops on a difference.",
        f"# Source: Debian package ca-certificates {package_version()} ({folder})",
        f"# Taken: {datetime.date.today().isoformat()}",
        "# Trust: server authentication (the package holds only the authorities Mozilla trusts for",
        "#   websites)",
        "# Distrust-after: none recorded (the package's PEM files carry no distrust-after dates; a",
        "#   'Distrust-after: YYYY-MM-DD' line in a certificate's comment block records one)",
        f"# Certificates: {len(certs)}",
    ]
    for name, der in certs:
        body = base64.b64encode(der).decode()
        lines += ["", f"# {name}", f"# SHA-256: {hashlib.sha256(der).hexdigest()}", "-----BEGIN CERTIFICATE-----"]
        lines += [body[i:i + 64] for i in range(0, len(body), 64)]
        lines.append("-----END CERTIFICATE-----")
    out = pathlib.Path(path)
    out.parent.mkdir(parents=True, exist_ok=True)
    out.write_text("\n".join(lines) + "\n")
    print(f"embed_roots.py: {len(certs)} certificates from {folder} written to {path}; review them and commit",
          file=sys.stderr)


def parse_args(argv):
    args = {"roots": [], "test_ca": [], "sources": [], "refresh": None, "out": None}
    it = iter(argv[1:])
    for arg in it:
        if arg in ("--roots", "--test-ca", "--refresh"):
            value = next(it, None)
            if value is None:
                raise SystemExit(__doc__)
            if arg == "--refresh":
                args["refresh"] = value
            else:
                args[arg[2:].replace("-", "_")].append(value)
        elif args["out"] is None and args["refresh"] is None:
            args["out"] = arg
        else:
            args["sources"].append(arg)
    if args["refresh"] is not None:
        if args["out"] is not None or args["roots"] or args["test_ca"] or len(args["sources"]) > 1:
            raise SystemExit(__doc__)
    elif args["out"] is None or not (args["roots"] or args["sources"]):
        raise SystemExit(__doc__)
    return args


def render(ders, sources):
    lines = [
        "// Generated by scripts/embed_roots.py; do not edit.",
        "// Sources: " + ", ".join(pathlib.Path(s).name for s in sources),
        '#include "platform/win/embedded_roots.h"',
        "",
        "namespace varo::win {",
        "namespace {",
    ]
    for i, der in enumerate(ders):
        lines.append(f"const unsigned char kRoot{i}[{len(der)}] = {{")
        for start in range(0, len(der), 24):
            lines.append("  " + ",".join(str(b) for b in der[start:start + 24]) + ",")
        lines.append("};")
    lines.append("const DerCertificate kRoots[] = {")
    lines += [f"  {{kRoot{i}, sizeof kRoot{i}}}," for i in range(len(ders))]
    lines += [
        "};",
        "}  // namespace",
        "",
        "std::span<const DerCertificate> embedded_roots() { return kRoots; }",
        "",
        "}  // namespace varo::win",
        "",
    ]
    return "\n".join(lines)


def main(argv):
    args = parse_args(argv)
    if args["refresh"] is not None:
        refresh(args["refresh"], args["sources"][0] if args["sources"] else MACHINE_BUNDLE)
        return
    certs = [c for roots in args["roots"] for c in check_reviewed(roots)]
    certs += [c for source in args["sources"] for c in certificates(source)]
    certs += [c for source in args["test_ca"] for c in certificates(source)]
    seen, ders = set(), []
    for _, der in certs:
        if der not in seen:
            seen.add(der)
            ders.append(der)
    out = pathlib.Path(args["out"])
    text = render(ders, args["roots"] + args["sources"] + args["test_ca"])
    if not out.exists() or out.read_text() != text:
        out.parent.mkdir(parents=True, exist_ok=True)
        out.write_text(text)
    print(f"embed_roots.py: {len(ders)} root certificates", file=sys.stderr)


if __name__ == "__main__":
    main(sys.argv)
