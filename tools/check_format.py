#!/usr/bin/env python3
"""Fails when a C or C++ source of the tree differs from what the tree's
.clang-format makes of it.

Another clang-format version formats some constructs differently, so the
check runs the one version the tree was formatted with and refuses to run
under any other (tools/setup.sh installs it).

Usage: check_format.py [--fix] [--clang-format PATH] [ROOT]
"""
import argparse
import concurrent.futures
import os
import re
import subprocess
import sys

VERSION = "14"
DEFAULT_BINARY = "clang-format-" + VERSION
SUFFIXES = (".c", ".cc", ".cpp", ".h", ".hpp")
BATCH = 40


def tracked_sources(root):
    """The tree's C and C++ sources, as git tracks them; or an error text."""
    result = subprocess.run(["git", "-C", root, "ls-files", "-z"],
                            capture_output=True, text=True)
    if result.returncode != 0:
        return None, "cannot list the sources of %s: %s" % (
            root, result.stderr.strip())
    return [f for f in result.stdout.split("\0") if f.endswith(SUFFIXES)], None


def version_error(binary):
    try:
        result = subprocess.run([binary, "--version"], capture_output=True,
                                text=True)
    except OSError as error:
        return "%s cannot run: %s" % (binary, error)
    match = re.search(r"clang-format version (\d+)\.", result.stdout)
    if not match or match.group(1) != VERSION:
        return "%s is not clang-format %s: %s" % (binary, VERSION,
                                                   result.stdout.strip())
    return None


def drifting(binary, root, files):
    """The files of FILES that clang-format would change."""
    result = subprocess.run([binary, "--dry-run", "--ferror-limit=1"] + files,
                            cwd=root, capture_output=True, text=True)
    found = set()
    for line in result.stderr.splitlines():
        match = re.match(r"(.+?):\d+:\d+: (?:warning|error): ", line)
        if match:
            found.add(os.path.relpath(os.path.join(root, match.group(1)),
                                      root))
    if result.returncode != 0 and not found:
        raise RuntimeError("%s failed: %s" % (binary, result.stderr.strip()))
    return found


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--fix", action="store_true",
                        help="format the drifting files in place")
    parser.add_argument("--clang-format", default=DEFAULT_BINARY)
    parser.add_argument("root", nargs="?", default=os.path.join(
        os.path.dirname(os.path.abspath(__file__)), ".."))
    args = parser.parse_args()
    root = os.path.abspath(args.root)

    error = version_error(args.clang_format)
    if error:
        print(error)
        return 1
    files, error = tracked_sources(root)
    if error:
        print(error)
        return 1
    batches = [files[i:i + BATCH] for i in range(0, len(files), BATCH)]
    with concurrent.futures.ThreadPoolExecutor(os.cpu_count()) as pool:
        found = sorted(set().union(
            *pool.map(lambda b: drifting(args.clang_format, root, b),
                      batches)))
    if args.fix and found:
        subprocess.run([args.clang_format, "-i"] + found, cwd=root,
                       check=True)
        print("formatted %d files" % len(found))
        return 0
    for path in found:
        print("%s differs from .clang-format" % path)
    if found:
        print("%d of %d sources drift; run %s --fix" % (
            len(found), len(files), os.path.relpath(__file__, root)))
        return 1
    print("%d sources as .clang-format has them" % len(files))
    return 0


if __name__ == "__main__":
    sys.exit(main())
