#!/usr/bin/env python3
"""Writes a PE file's own digest into the file, after linking: fix_own_digest.py FILE.exe

The program keeps a 48-byte record in a read-only section: a 16-byte marker, then 32 bytes for
the SHA-256 of its own file. At run time it compares that record with the file it was started
from, through the handle it holds, and refuses a file that differs anywhere, in sections it
cannot compare with its running image too (.reloc, the resources, the initialised data).

The digest is taken as Authenticode takes it: over the file up to the end of its last section,
without the optional header's CheckSum and the security directory entry, which signing changes;
the certificate table and the payload footer lie beyond the sections and are left out with
them. The digest's own 32 bytes count as zeros. The PE checksum, when the linker set one, is
computed again over the patched file. Deterministic: the same input gives the same output."""

from __future__ import annotations

import hashlib
import os
import struct
import sys

MARKER = b"VaroOwnImageSHA2"  # own_digest_win.cc
DIGEST_SIZE = 32
IMAGE_SCN_MEM_WRITE = 0x80000000


class Layout:
    def __init__(self, data: bytes):
        if data[:2] != b"MZ":
            raise ValueError("not a PE file")
        (pe,) = struct.unpack_from("<I", data, 0x3C)
        if data[pe:pe + 4] != b"PE\0\0":
            raise ValueError("not a PE file")
        coff = pe + 4
        count, = struct.unpack_from("<H", data, coff + 2)
        optional_size, = struct.unpack_from("<H", data, coff + 16)
        optional = coff + 20
        magic, = struct.unpack_from("<H", data, optional)
        if magic not in (0x10B, 0x20B):
            raise ValueError(f"unknown optional header magic {magic:#x}")
        self.checksum = optional + 64
        directories = optional + (96 if magic == 0x10B else 112)
        self.security_entry = directories + 4 * 8
        self.sections = []  # (file offset, raw size, characteristics)
        table = optional + optional_size
        for i in range(count):
            at = table + 40 * i
            raw_size, raw_offset = struct.unpack_from("<II", data, at + 16)
            characteristics, = struct.unpack_from("<I", data, at + 36)
            self.sections.append((raw_offset, raw_size, characteristics))
        self.end = max((o + s for o, s, _ in self.sections if s), default=len(data))
        if self.end > len(data):
            raise ValueError("the sections run past the end of the file")

    def section_of(self, offset: int):
        for raw_offset, raw_size, characteristics in self.sections:
            if raw_offset <= offset < raw_offset + raw_size:
                return raw_offset, raw_size, characteristics
        return None


def own_digest(data: bytes, layout: Layout, digest_at: int) -> bytes:
    hashed = bytearray(data[:layout.end])
    hashed[digest_at:digest_at + DIGEST_SIZE] = bytes(DIGEST_SIZE)
    skipped = sorted([(layout.checksum, 4), (layout.security_entry, 8)])
    h = hashlib.sha256()
    pos = 0
    for start, size in skipped:
        h.update(hashed[pos:start])
        pos = start + size
    h.update(hashed[pos:])
    return h.digest()


def pe_checksum(data: bytes, checksum_at: int) -> int:
    padded = data + (b"\0" if len(data) % 2 else b"")
    total = 0
    for i, (word,) in enumerate(struct.iter_unpack("<H", padded)):
        if checksum_at <= 2 * i < checksum_at + 4:
            continue
        total += word
        total = (total & 0xFFFF) + (total >> 16)
    total = (total & 0xFFFF) + (total >> 16)
    return (total + len(data)) & 0xFFFFFFFF


def main() -> int:
    if len(sys.argv) != 2:
        print(__doc__.splitlines()[0], file=sys.stderr)
        return 2
    path = sys.argv[1]
    data = bytearray(open(path, "rb").read())
    layout = Layout(bytes(data))
    first = data.find(MARKER)
    if first < 0 or data.find(MARKER, first + 1) >= 0:
        print(f"fix_own_digest: {path} must hold the marker exactly once", file=sys.stderr)
        return 1
    digest_at = first + len(MARKER)
    section = layout.section_of(first)
    if section is None or digest_at + DIGEST_SIZE > section[0] + section[1] or section[2] & IMAGE_SCN_MEM_WRITE:
        print(f"fix_own_digest: the record in {path} is not inside one read-only section", file=sys.stderr)
        return 1
    data[digest_at:digest_at + DIGEST_SIZE] = own_digest(bytes(data), layout, digest_at)
    if struct.unpack_from("<I", data, layout.checksum)[0] != 0:
        struct.pack_into("<I", data, layout.checksum, pe_checksum(bytes(data), layout.checksum))
    temp = path + ".digest"
    with open(temp, "wb") as f:
        f.write(data)
    os.replace(temp, path)
    return 0


if __name__ == "__main__":
    sys.exit(main())
