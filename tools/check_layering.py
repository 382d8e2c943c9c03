#!/usr/bin/env python3
"""Fails when a target includes a header of a target it does not link, when
shipped code includes test support, when a target declares a dependency it
never includes, or when libraries depend on each other in a cycle.

Every folder's CMake code declares its targets (norv_library, norv_test,
norv_program, ...) and the libraries each depends on. The source root is on
every target's include path, so a missing dependency still compiles; this
check makes the declared graph the real one.

Which target a file of the source tree belongs to:
  1. the targets whose SOURCES list it;
  2. else, for a header, the targets whose SOURCES list the .cc (or .c,
     .cpp) of the same name beside it;
  3. else the library of the nearest folder, upwards from the file's own,
     that declares libraries (base/strings/ belongs to base/ unless it
     declares its own). When that folder declares several libraries the
     file's target cannot be told: a target including it fails until one
     target lists it in its SOURCES.
A generated header (no such file in the source tree) belongs to every
library of its nearest folder, as in 3.

A target may include its own files, the headers of the libraries it names
in DEPS or PRIVATE_DEPS and of the libraries those name in DEPS (which CMake
links publicly), and so on. A file that only executables list can be
included only by them. Test code (test executables, benchmarks, mutation
drivers, and the libraries named *_test_support, *_test_driver, norv_test_main
and norv_mutation) may include anything it links; a library or program that
ships may not include a file that belongs to test code only. Each declared
dependency must be included by at least one of the target's files, the
headers it owns included. Exempt are the dependencies a helper adds by
itself (a test's main) and, while a folder has no sources yet, its
placeholder library's: nothing can include it, nor can it include anything.

The manifest, written by tools/cmake/NorvTargets.cmake, holds one record per
line, fields separated by tabs:
  target KIND NAME FOLDER   starts a target (KIND: library, executable for
                            test code, or program for a shipped program)
  source PATH               a source file of the last target
  public NAME / private NAME  a dependency of the last target
  implicit NAME             a dependency a helper adds to the last target
"""
import argparse
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.MULTILINE)
TEST_LIBRARY = re.compile(r"(_test_support|_test_driver)$|^norv_test_main$"
                          r"|^norv_mutation$")
IMPLEMENTATION = (".cc", ".c", ".cpp")


class Target:
    def __init__(self, kind, name, folder):
        self.kind = kind
        self.name = name
        self.folder = folder  # relative to the source root, "/"-separated
        self.sources = []  # absolute paths, as the manifest has them
        self.public = []
        self.private = []
        self.implicit = []

    @property
    def is_library(self):
        return self.kind == "library"

    @property
    def is_test_code(self):
        if self.is_library:
            return bool(TEST_LIBRARY.search(self.name))
        return self.kind != "program"

    def deps(self):
        return self.public + self.private + self.implicit


def read_manifest(path):
    targets = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            fields = line.rstrip("\n").split("\t")
            if fields[0] == "target":
                targets.append(Target(*fields[1:4]))
            elif fields[0] in ("source", "public", "private", "implicit"):
                attr = "sources" if fields[0] == "source" else fields[0]
                getattr(targets[-1], attr).append(fields[1])
    return targets


def relative(path, root):
    return os.path.relpath(path, root).replace(os.sep, "/")


class Ownership:
    """Which targets each file of the tree belongs to."""

    def __init__(self, root, targets):
        self.root = root
        self.listed = {}  # relative path -> [Target]
        for target in targets:
            for source in target.sources:
                owners = self.listed.setdefault(relative(source, root), [])
                if target not in owners:
                    owners.append(target)
        self.folders = {}  # folder -> [library Target]
        for target in targets:
            if target.is_library:
                self.folders.setdefault(target.folder, []).append(target)
        self.cache = {}

    def folder_libraries(self, path):
        """The libraries of the nearest folder holding PATH that declares
        any, or []."""
        folder = os.path.dirname(path)
        while True:
            if folder in self.folders:
                return self.folders[folder]
            if not folder:
                return []
            folder = os.path.dirname(folder)

    def owners(self, path):
        """(targets, rule): the targets PATH belongs to and which rule gave
        them ("listed", "beside", "folder", "generated"); "ambiguous" with
        the folder's libraries when they cannot be told apart."""
        if path not in self.cache:
            self.cache[path] = self._owners(path)
        return self.cache[path]

    def _owners(self, path):
        if path in self.listed:
            return self.listed[path], "listed"
        stem, ext = os.path.splitext(path)
        if ext not in IMPLEMENTATION:
            beside = []
            for impl in IMPLEMENTATION:
                for target in self.listed.get(stem + impl, []):
                    if target not in beside:
                        beside.append(target)
            if beside:
                return beside, "beside"
        libraries = self.folder_libraries(path)
        if not os.path.exists(os.path.join(self.root, path)):
            return libraries, "generated"
        if len(libraries) > 1:
            return libraries, "ambiguous"
        return libraries, "folder"

    def files_of(self, target):
        """The relative paths of TARGET's files: its sources and the headers
        beside them that nobody lists."""
        files = []
        for source in target.sources:
            path = relative(source, self.root)
            files.append(path)
            stem, ext = os.path.splitext(path)
            if ext in IMPLEMENTATION:
                header = stem + ".h"
                owners, rule = self.owners(header)
                if rule == "beside" and target in owners and \
                        header not in files:
                    files.append(header)
        return files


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


def read_includes(root, path, read=None):
    if read is not None:
        read.add(path)
    try:
        with open(os.path.join(root, path), encoding="utf-8",
                  errors="replace") as f:
            return INCLUDE.findall(f.read())
    except OSError:
        return []  # generated or gone: the compiler reports it


def names(targets):
    return " or ".join(f"'{t.name}'" for t in targets)


def check_target(target, ownership, libraries, errors, read):
    allowed = reachable([target.name] + target.deps(), libraries)
    cmake = f"{target.folder}/CMakeLists.txt".lstrip("/")
    used = set()
    for path in ownership.files_of(target):
        for header in read_includes(ownership.root, path, read):
            owners, rule = ownership.owners(header)
            where = f"{target.kind} '{target.name}' ({path}) includes " \
                    f'"{header}"'
            if rule == "ambiguous":
                errors.append(
                    f"{where}, which no target lists and whose folder holds "
                    f"the libraries {names(owners)}: list it in the SOURCES "
                    f"of the one it belongs to")
                continue
            if target in owners:
                continue
            used.update(o.name for o in owners)
            if not owners:
                continue
            if not target.is_test_code and all(o.is_test_code
                                               for o in owners):
                errors.append(
                    f"{where} of test code {names(owners)}: code that ships "
                    f"must not use test support")
                continue
            if any(o.name in allowed and o.is_library for o in owners):
                continue
            libs = [o for o in owners if o.is_library]
            if not libs:
                errors.append(
                    f"{where}, a file of {names(owners)} only, which no "
                    f"other target can link: list it in the SOURCES of "
                    f"'{target.name}' too, or move it into a library")
                continue
            errors.append(
                f"{where} of library {names(libs)}, which it does not "
                f"link: add {libs[0].name} to the DEPS of '{target.name}' "
                f"({cmake})")
    if not target.sources:
        return  # A placeholder: nothing of it can include anything yet.
    for dep in target.public + target.private:
        if dep in libraries and libraries[dep].sources and dep not in used:
            errors.append(
                f"{target.kind} '{target.name}' declares the dependency "
                f"'{dep}', which none of its files includes: remove it "
                f"from its DEPS ({cmake})")


def check(root, targets, read=None):
    """The list of error messages; adds to READ, when given, the relative
    paths of the files read."""
    libraries = {t.name: t for t in targets if t.is_library}
    ownership = Ownership(root, targets)
    errors = []
    cycle = find_cycle(libraries)
    if cycle:
        errors.append("libraries depend on each other: " + " -> ".join(cycle))
    for target in targets:
        check_target(target, ownership, libraries, errors, read)
    return errors


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--root", required=True)
    parser.add_argument("--manifest", required=True)
    parser.add_argument("--stamp")
    parser.add_argument("--depfile",
                        help="where to list, for the build tool, the files "
                             "read (the headers beside sources among them), "
                             "as the stamp's inputs")
    args = parser.parse_args()
    root = os.path.abspath(args.root)
    read = set()
    errors = check(root, read_manifest(args.manifest), read)
    if errors:
        for error in errors:
            print("layering: " + error, file=sys.stderr)
        return 1
    if args.stamp:
        with open(args.stamp, "w") as f:
            f.write("ok\n")
        if args.depfile:
            paths = sorted(os.path.join(root, p) for p in read
                           if os.path.exists(os.path.join(root, p)))
            with open(args.depfile, "w") as f:
                f.write(args.stamp.replace(" ", "\\ ") + ":")
                for path in paths:
                    f.write(" \\\n  " + path.replace(" ", "\\ "))
                f.write("\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
