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
drivers, and the libraries named *_test_support, *_test_driver,
norv_test_main, norv_benchmark_main and norv_mutation) may include anything
it links; a library or program that ships may not include a file that
belongs to test code only. Each declared dependency must be included by at
least one of the target's files, the headers it owns included. Exempt are
the dependencies a helper adds by itself (a test's main) and, while a
folder has no sources yet, its placeholder library's: nothing can include
it, nor can it include anything.

The manifest, written by tools/cmake/NorvTargets.cmake, holds one record per
line, fields separated by tabs:
  target KIND NAME FOLDER   starts a target (KIND: library, executable for
                            test code, or program for a shipped program)
  source PATH               a source file of the last target
  public NAME / private NAME  a dependency of the last target
  implicit NAME             a dependency a helper adds to the last target

Dependencies also go one way only. Every library that ships stands in one
subsystem (LAYERS, by folder or by name) and may use only its own subsystem
and the ones that subsystem needs (NEEDS); EXCEPTIONS lists, with its
reason, each dependency that goes against that order today. A program may
use the subsystems that make up its deliverable (PROGRAMS). Test code may
link whatever it tests.
"""
import argparse
import os
import re
import runpy
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.MULTILINE)
TEST_LIBRARY = re.compile(r"(_test_support|_test_driver)$|^norv_test_main$"
                          r"|^norv_mutation$|^norv_benchmark_main$")
IMPLEMENTATION = (".cc", ".c", ".cpp")

# The subsystems in the order they are built, each with the ones it needs.
NEEDS = {
    1: (),  # base foundation
    2: (1,),  # tasks and threading
    3: (1, 2),  # platform support
    4: (1, 2, 3),  # Windows integration
    5: (1, 2, 3, 4),  # persisted state
    6: (1, 2, 3, 4, 5),  # updater entry and modes
    7: (1, 2, 3, 4, 5, 6),  # network
    8: (1, 2, 3),  # packages and archives
    9: (1, 2, 8),  # differential patches
    10: (1, 2, 3, 4, 5, 6, 7, 8, 9),  # update engine
    11: (1, 2, 3, 4, 5, 6, 7),  # policy and enterprise
    12: tuple(range(1, 12)),  # update service
    13: (1, 2, 3),  # message transport
    14: (13,),  # message bindings
    15: (12, 14),  # IPC clients
    16: (12, 15),  # COM server
    17: (4, 5, 16),  # Windows setup
    18: (6, 12),  # progress UI
    19: (1, 2, 3, 6, 10, 18),  # setup program
    20: (),  # browser installer
}
# Subsystems whose message interfaces are wired once the bindings stand:
# the packages' unzip, storage and patch services, and the policy fetch
# through the enterprise companion.
WIRED_LATER = {8: (14,), 11: (14,)}

# The subsystem of each library that ships: by name first, else by the
# nearest folder upwards. A library in a folder not listed here fails the
# check until it is given one.
LAYERS = {
    "base": 1,
    "tools/icu_data": 1,  # ICU's data, under the base's code pages
    "compat/lenient_json": 1,  # the token parser the JSON reader drives
    "components/named_system_lock": 4,
    "updater/util": 4,
    "updater/win": 4,
    "components/prefs": 5,
    "updater_history": 5,
    # Persisted data and prefs (with the external constants and the
    # installer, see EXCEPTIONS).
    "updater_core": 5,
    "updater_tag": 6,
    "updater/app": 6,
    "url": 7,
    "net": 7,
    "components/winhttp": 7,
    "crypto": 8,
    "zip": 8,
    "compat/ced": 8,  # guesses the encoding of zip entry names
    "components/crx_file": 8,
    "components/services": 8,
    "components/zucc": 9,
    "puffdiff": 9,
    "components/update_client": 10,
    "enterprise_companion": 11,
    "updater/policy": 11,
    # The service, its tasks and the installer runner; the configurator
    # stands with them, since it makes the engine's configuration and the
    # factories of fetchers, unzippers and patchers.
    "updater": 12,
    # The updater's fetchers implement the engine's fetcher interface and
    # take their proxy settings from policy.
    "updater/net": 12,
    "conduit/core": 13,
    "portalnet": 13,
    # The system's C interface, through which the transport core hands its
    # operation table to the bindings.
    "conduit/public/c/system": 13,
    "conduit/public": 14,
    "components/named_conduit_ipc_server": 14,
    "updater/ipc": 15,
    # The unzip and patch work in worker processes.
    "updater_patch_unzip": 15,
    # The COM interfaces, which the clients use as much as the server.
    "updater/app/server/win/idl": 15,
    "updater/app/server/win": 16,
    "installer/util": 17,
    "updater/win/setup": 17,
    "windows_services/service_program": 17,
    "updater/win/ui": 18,
    "updater/win/installer": 19,
    "browser_installer": 20,
}

# Each deliverable's subsystems; Quorvex builds 1 to 17 again from the same
# sources.
PROGRAMS = {
    "updater": tuple(range(1, 19)),
    "Quorvex": tuple(range(1, 20)),
    "Dravelin": (20,),
}

# Dependencies against the order: library -> (reason, dependencies).
EXCEPTIONS = {
    "updater_app": (
        "it holds the entry and every mode, and a mode runs the subsystems "
        "above the entry's (the server mode's Windows half is the COM "
        "server's); each mode's own library will take these over",
        ("components_patch", "components_unzip", "conduit_bindings",
         "conduit_core", "conduit_platform",
         "enterprise_companion_installer_paths", "update_client",
         "updater_com_server", "updater_configurator",
         "updater_internal_service", "updater_ipc", "updater_setup",
         "updater_ui")),
    "updater_app_base": (
        "the server mode's common half serves the update service, public "
        "or internal, with its configurator",
        ("updater_configurator", "updater_internal_service",
         "updater_service")),
    "updater_core": (
        "persisted data keeps the engine's per-app state, and the installer "
        "implements the engine's installer interface",
        ("update_client",)),
    "updater_win": (
        "app commands write history events, the action handler is the "
        "engine's and the offline manifest is read into its update response",
        ("update_client", "updater_history")),
    "components_patch": (
        "the patch service hosts the two patchers",
        ("puffdiff", "zucc")),
    "updater_configurator": (
        "it hands the engine the unzipper and patcher of the worker "
        "processes",
        ("updater_patch_unzip",)),
    "updater_service": (
        "an app state's installer text is looked up among the progress "
        "UI's localized strings",
        ("updater_ui",)),
    "updater_internal_service": (
        "it runs the periodic tasks through a client of its scope's public "
        "service",
        ("updater_ipc",)),
    "updater_com_server": (
        "in the system scope the server runs in the service program, and "
        "swapping in a new version runs work-item lists that register its "
        "classes; a superseded version repairs its registration or removes "
        "itself",
        ("installer_util", "service_program", "updater_com_registration",
         "updater_setup")),
    "updater_com_registration": (
        "the services' names and descriptions are localized strings",
        ("updater_ui",)),
    "updater_installer": (
        "the setup program unpacks its archive with the installer "
        "utilities",
        ("installer_util",)),
}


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


class Order:
    """The subsystems' order and the libraries' places in it, as the tables
    above give them (or a file that defines the same names)."""

    def __init__(self, tables):
        self.needs = tables["NEEDS"]
        self.wired_later = tables["WIRED_LATER"]
        self.layers = tables["LAYERS"]
        self.programs = tables["PROGRAMS"]
        self.exceptions = tables["EXCEPTIONS"]

    def layer(self, target):
        """TARGET's subsystem, or None."""
        if target.name in self.layers:
            return self.layers[target.name]
        folder = target.folder
        while folder not in self.layers:
            if not folder:
                return None
            folder = os.path.dirname(folder)
        return self.layers[folder]

    def usable(self, layer):
        """The subsystems a library of LAYER may use."""
        seen = set()
        stack = [layer, *self.wired_later.get(layer, ())]
        while stack:
            subsystem = stack.pop()
            if subsystem not in seen:
                seen.add(subsystem)
                stack.extend(self.needs[subsystem])
        return seen


def check_direction(targets, libraries, order, errors):
    """Adds an error for each dependency of shipped code that goes against
    ORDER, and for each exception that no longer excuses anything."""
    for target in targets:
        if target.is_test_code:
            continue
        cmake = f"{target.folder}/CMakeLists.txt".lstrip("/")
        if target.is_library:
            layer = order.layer(target)
            if layer is None:
                errors.append(
                    f"library '{target.name}' ({cmake}) stands in no "
                    f"subsystem: give its folder or name one in LAYERS "
                    f"(tools/check_layering.py)")
                continue
            usable = order.usable(layer)
            what = f"library '{target.name}' (subsystem {layer})"
        elif target.name in order.programs:
            usable = set(order.programs[target.name])
            what = f"program '{target.name}'"
        else:
            errors.append(
                f"program '{target.name}' ({cmake}) is no deliverable: "
                f"list its subsystems in PROGRAMS (tools/check_layering.py)")
            continue
        excused = order.exceptions.get(target.name, ("", ()))[1]
        deps = target.public + target.private
        for dep in deps:
            if dep not in libraries or libraries[dep].is_test_code:
                continue
            dep_layer = order.layer(libraries[dep])
            if dep_layer is None or dep_layer in usable or dep in excused:
                continue
            errors.append(
                f"{what} uses '{dep}' of subsystem {dep_layer}, but may "
                f"use only subsystems {sorted(usable)} ({cmake}): turn the "
                f"dependency round, or list it with its reason in "
                f"EXCEPTIONS (tools/check_layering.py)")
        for dep in excused:
            if dep not in deps:
                errors.append(
                    f"EXCEPTIONS lets '{target.name}' use '{dep}', which it "
                    f"no longer declares: remove it (tools/check_layering.py)")


def check(root, targets, read=None, order=None):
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
    check_direction(targets, libraries, order or Order(globals()), errors)
    return errors


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--root", required=True)
    parser.add_argument("--manifest", required=True)
    parser.add_argument("--order",
                        help="a Python file defining NEEDS, WIRED_LATER, "
                             "LAYERS, PROGRAMS and EXCEPTIONS in place of "
                             "the tree's")
    parser.add_argument("--stamp")
    parser.add_argument("--depfile",
                        help="where to list, for the build tool, the files "
                             "read (the headers beside sources among them), "
                             "as the stamp's inputs")
    args = parser.parse_args()
    root = os.path.abspath(args.root)
    read = set()
    order = Order(runpy.run_path(args.order)) if args.order else None
    errors = check(root, read_manifest(args.manifest), read, order)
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
