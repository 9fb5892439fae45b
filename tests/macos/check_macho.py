#!/usr/bin/env python3
"""Checks the macOS build's executables as a Mac would load them, from their
Mach-O load commands: the right architecture, an executable, no library but
the system's, and on arm64 an ad-hoc code signature whose page hashes match
the file (Apple silicon runs nothing else).

check_macho.py --arch arm64|x86_64 [--signed] [--tampered] FILE...

With --tampered, a copy of each file with one byte of its code changed must
be refused: the check reads the signature rather than its presence."""

import argparse
import hashlib
import shutil
import struct
import sys
import tempfile
from pathlib import Path

MH_MAGIC_64 = 0xFEEDFACF
MH_EXECUTE = 2
CPU = {"arm64": 0x0100000C, "x86_64": 0x01000007}
LC_LOAD_DYLIB = 0xC
LC_LOAD_WEAK_DYLIB = 0x80000018
LC_REEXPORT_DYLIB = 0x8000001F
LC_LAZY_LOAD_DYLIB = 0x20
LC_LOAD_UPWARD_DYLIB = 0x80000023
LC_RPATH = 0x8000001C
LC_CODE_SIGNATURE = 0x1D
LC_BUILD_VERSION = 0x32
PLATFORM_MACOS = 1
DYLIB_COMMANDS = {LC_LOAD_DYLIB, LC_LOAD_WEAK_DYLIB, LC_REEXPORT_DYLIB, LC_LAZY_LOAD_DYLIB,
                  LC_LOAD_UPWARD_DYLIB}
# The one library a static C++ program needs: the system's C library and
# kernel interface.
SYSTEM_LIBRARIES = {"/usr/lib/libSystem.B.dylib"}
CSMAGIC_EMBEDDED_SIGNATURE = 0xFADE0CC0
CSMAGIC_CODEDIRECTORY = 0xFADE0C02
CS_ADHOC = 0x2
CS_HASHTYPE_SHA256 = 2


def check_signature(data, offset, size):
    """Problems with the embedded signature at offset: none where its code
    directory is ad hoc and every page's hash matches."""
    blob = data[offset:offset + size]
    magic, _, count = struct.unpack_from(">III", blob, 0)
    if magic != CSMAGIC_EMBEDDED_SIGNATURE:
        return ["the signature is no embedded signature"]
    for i in range(count):
        _, at = struct.unpack_from(">II", blob, 12 + 8 * i)
        if struct.unpack_from(">I", blob, at)[0] != CSMAGIC_CODEDIRECTORY:
            continue
        (_, _, _, flags, hash_offset, _, _, code_slots, code_limit, hash_size, hash_type, _,
         page_log) = struct.unpack_from(">IIIIIIIIIBBBB", blob, at)
        problems = []
        if not flags & CS_ADHOC:
            problems.append("the signature is not ad hoc")
        if hash_type != CS_HASHTYPE_SHA256 or hash_size != 32:
            return problems + [f"unexpected hash type {hash_type}"]
        if code_limit != offset:
            problems.append(f"the signature covers {code_limit} bytes, not the {offset} before it")
        page = 1 << page_log
        if code_slots != (code_limit + page - 1) // page:
            problems.append("the signature has the wrong number of pages")
        for slot in range(code_slots):
            want = blob[at + hash_offset + 32 * slot:at + hash_offset + 32 * (slot + 1)]
            got = hashlib.sha256(data[slot * page:min((slot + 1) * page, code_limit)]).digest()
            if want != got:
                problems.append(f"page {slot} does not match its hash")
                break
        return problems
    return ["the signature has no code directory"]


def check(path, arch, signed):
    """Problems with the executable at path; none where it is fit to run."""
    data = Path(path).read_bytes()
    if len(data) < 32:
        return ["too short for Mach-O"]
    magic, cpu, _, filetype, ncmds, _, _, _ = struct.unpack_from("<IiiIIIII", data, 0)
    if magic != MH_MAGIC_64:
        return [f"not 64-bit Mach-O (magic {magic:#x})"]
    problems = []
    if cpu & 0xFFFFFFFF != CPU[arch]:
        problems.append(f"CPU type {cpu & 0xFFFFFFFF:#x}, not {arch}'s")
    if filetype != MH_EXECUTE:
        problems.append(f"file type {filetype}, not an executable")
    at = 32
    libraries, signature, macos = [], None, False
    for _ in range(ncmds):
        cmd, size = struct.unpack_from("<II", data, at)
        if cmd in DYLIB_COMMANDS:
            name_at = struct.unpack_from("<I", data, at + 8)[0]
            name = data[at + name_at:at + size].split(b"\0", 1)[0].decode()
            libraries.append(name)
        elif cmd == LC_RPATH:
            problems.append("it has a run path: it looks for libraries beside it")
        elif cmd == LC_CODE_SIGNATURE:
            signature = struct.unpack_from("<II", data, at + 8)
        elif cmd == LC_BUILD_VERSION:
            macos = struct.unpack_from("<I", data, at + 8)[0] == PLATFORM_MACOS
        at += size
    if not macos:
        problems.append("it is built for no macOS")
    for name in libraries:
        if name not in SYSTEM_LIBRARIES:
            problems.append(f"it needs {name}, which is not the system's")
    if not libraries:
        problems.append("it links no system library: not what the build makes")
    if signed:
        if signature is None:
            problems.append("it has no code signature")
        else:
            problems += check_signature(data, *signature)
    return problems


def code_offset(path):
    """Where the first section's contents begin: a byte there is code."""
    data = Path(path).read_bytes()
    ncmds = struct.unpack_from("<I", data, 16)[0]
    at = 32
    for _ in range(ncmds):
        cmd, size = struct.unpack_from("<II", data, at)
        if cmd == 0x19 and data[at + 8:at + 24].rstrip(b"\0") == b"__TEXT":  # LC_SEGMENT_64
            nsects = struct.unpack_from("<I", data, at + 64)[0]
            if nsects:
                return struct.unpack_from("<I", data, at + 72 + 48)[0]
        at += size
    raise ValueError(f"{path}: no __TEXT section")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--arch", required=True, choices=sorted(CPU))
    parser.add_argument("--signed", action="store_true")
    parser.add_argument("--tampered", action="store_true")
    parser.add_argument("files", nargs="+")
    args = parser.parse_args()
    failed = False
    for path in args.files:
        problems = check(path, args.arch, args.signed)
        if args.tampered and not problems:
            with tempfile.TemporaryDirectory(prefix="freeport-macos-") as folder:
                copy = Path(folder) / Path(path).name
                shutil.copyfile(path, copy)
                data = bytearray(copy.read_bytes())
                data[code_offset(path)] ^= 0xFF
                copy.write_bytes(bytes(data))
                if not check(copy, args.arch, args.signed):
                    problems = ["a copy with one byte of its code changed passed the check"]
        for problem in problems:
            print(f"{path}: {problem}", file=sys.stderr)
        failed |= bool(problems)
        if not problems:
            print(f"{path}: Mach-O {args.arch} executable, "
                  f"{'ad-hoc signed, ' if args.signed else ''}only the system's libraries")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
