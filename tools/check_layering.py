#!/usr/bin/env python3
"""Fails when a target includes a header of a library it does not link, or
when libraries depend on each other in a cycle.

Every folder's CMake code declares its library (norv_library) and the
libraries it depends on. The source root is on every target's include path,
so a missing dependency still compiles; this check makes the declared graph
the real one. A header belongs to the library whose folder holds it most
closely (base/ and all its sub-folders are the one library `base`, except
sub-folders that declare a library of their own). A target may include the
headers of the libraries it names in DEPS or PRIVATE_DEPS and of the
libraries those name in DEPS (which CMake links publicly), and so on.

The manifest, written by tools/cmake/NorvTargets.cmake, holds one record per
line, fields separated by tabs:
  target KIND NAME FOLDER   starts a target (KIND: library or executable)
  source PATH               a source file of the last target
  public NAME / private NAME  a dependency of the last target
"""
import argparse
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.MULTILINE)


class Target:
    def __init__(self, kind, name, folder):
        self.kind = kind
        self.name = name
        self.folder = folder  # relative to the source root, "/"-separated
        self.sources = []
        self.public = []
        self.private = []


def read_manifest(path):
    targets = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            fields = line.rstrip("\n").split("\t")
            if fields[0] == "target":
                targets.append(Target(*fields[1:4]))
            elif fields[0] == "source":
                targets[-1].sources.append(fields[1])
            elif fields[0] == "public":
                targets[-1].public.append(fields[1])
            elif fields[0] == "private":
                targets[-1].private.append(fields[1])
    return targets


def owners_of(header, folders):
    """The libraries whose folder holds HEADER most closely, or []."""
    folder = os.path.dirname(header)
    while True:
        if folder in folders:
            return folders[folder]
        if not folder:
            return []
        folder = os.path.dirname(folder)


def reachable(names, libraries):
    """NAMES and every library they reach through public dependencies."""
    seen = set()
    stack = list(names)
    while stack:
        name = stack.pop()
        if name in seen:
            continue
        seen.add(name)
        if name in libraries:
            stack.extend(libraries[name].public)
    return seen


def find_cycle(libraries):
    """A list of names forming a dependency cycle, or None."""
    state = {}  # name -> 1 while on the path, 2 when done

    def visit(name, path):
        state[name] = 1
        path.append(name)
        lib = libraries[name]
        for dep in lib.public + lib.private:
            if dep not in libraries:
                continue
            if state.get(dep) == 1:
                return path[path.index(dep):] + [dep]
            if dep not in state:
                cycle = visit(dep, path)
                if cycle:
                    return cycle
        path.pop()
        state[name] = 2
        return None

    for name in sorted(libraries):
        if name not in state:
            cycle = visit(name, [])
            if cycle:
                return cycle
    return None


def check(root, targets):
    """The list of error messages."""
    libraries = {t.name: t for t in targets if t.kind == "library"}
    folders = {}
    for lib in libraries.values():
        folders.setdefault(lib.folder, []).append(lib.name)

    errors = []
    cycle = find_cycle(libraries)
    if cycle:
        errors.append("libraries depend on each other: " + " -> ".join(cycle))

    for target in targets:
        allowed = reachable([target.name] + target.public + target.private,
                            libraries)
        own = {os.path.relpath(s, root).replace(os.sep, "/")
               for s in target.sources}
        for source in target.sources:
            try:
                with open(source, encoding="utf-8", errors="replace") as f:
                    text = f.read()
            except OSError:
                continue  # generated or gone: the compiler reports it
            rel = os.path.relpath(source, root).replace(os.sep, "/")
            for header in INCLUDE.findall(text):
                if header in own:
                    continue
                owners = owners_of(header, folders)
                if not owners or any(o in allowed for o in owners):
                    continue
                errors.append(
                    f"{target.kind} '{target.name}' ({rel}) includes "
                    f'"{header}" of library \'{" or ".join(owners)}\', '
                    f"which it does not link: add {owners[0]} to the DEPS of "
                    f"'{target.name}' ({target.folder}/CMakeLists.txt)")
    return errors


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--root", required=True)
    parser.add_argument("--manifest", required=True)
    parser.add_argument("--stamp")
    args = parser.parse_args()
    errors = check(os.path.abspath(args.root), read_manifest(args.manifest))
    if errors:
        for error in errors:
            print("layering: " + error, file=sys.stderr)
        return 1
    if args.stamp:
        with open(args.stamp, "w") as f:
            f.write("ok\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
