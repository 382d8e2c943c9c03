#!/usr/bin/env python3
"""Fails when a shipped program still holds debug information, or when the
separate debug file beside it, which traces are symbolized from, is missing
its own or cannot be found from the program.

Usage: check_no_debug_info.py OBJDUMP PROGRAM...
"""
import struct
import subprocess
import sys


def section_names(objdump, path):
    out = subprocess.run([objdump, "-h", path], check=True,
                         capture_output=True, text=True).stdout
    names = set()
    for line in out.splitlines():
        fields = line.split()
        if len(fields) > 2 and fields[0].isdigit():
            names.add(fields[1])
    return names


def symbol_count(path):
    """The COFF header's symbol count: Wine's debug help follows the link to
    the debug file only when it is not zero."""
    with open(path, "rb") as f:
        head = f.read(4096)
    pe = struct.unpack_from("<I", head, 0x3C)[0]
    return struct.unpack_from("<I", head, pe + 4 + 12)[0]


def main():
    objdump, programs = sys.argv[1], sys.argv[2:]
    failures = []
    for program in programs:
        inside = sorted(n for n in section_names(objdump, program)
                        if n.startswith((".debug_", ".zdebug_")))
        if inside:
            failures.append("%s holds %s" % (program, ", ".join(inside)))
        if ".gnu_debuglink" not in section_names(objdump, program):
            failures.append("%s has no link to its debug file" % program)
        if symbol_count(program) == 0:
            failures.append("%s has no symbol table: its link is ignored"
                            % program)
        separate = program + ".debug"
        try:
            if ".debug_info" not in section_names(objdump, separate):
                failures.append("%s has no .debug_info" % separate)
        except subprocess.CalledProcessError:
            failures.append("%s cannot be read" % separate)
    for failure in failures:
        print(failure)
    if failures:
        return 1
    print("%d programs carry no debug information" % len(programs))
    return 0


if __name__ == "__main__":
    sys.exit(main())
