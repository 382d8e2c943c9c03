#!/usr/bin/env python3
"""Fails when a PE binary imports a function that Wine's DLLs do not export.

Wine loads such a binary and only aborts when the function is first called,
so the build checks the import table instead. Functions the system can live
without are looked up with GetProcAddress and never appear here.
"""
import argparse
import json
import os
import re
import subprocess
import sys

# DLLs that the test prefix gets from this project rather than from Wine.
PROJECT_DLLS = {"bcryptprimitives.dll"}


def objdump(tool, path):
    return subprocess.run([tool, "-p", path], check=True, capture_output=True,
                          text=True, errors="replace").stdout


def imports(tool, path):
    """Maps each imported DLL (lower case) to the names imported from it."""
    result = {}
    current = None
    for line in objdump(tool, path).splitlines():
        m = re.match(r"\s*DLL Name: (\S+)", line)
        if m:
            current = result.setdefault(m.group(1).lower(), set())
            continue
        if current is None:
            continue
        if not line.strip():
            continue
        # "\t<vma>\t<hint>  <name>" rows; ordinal imports have no name.
        m = re.match(r"\s+[0-9a-f]+\s+[0-9a-f]+\s+(\S+)$", line)
        if m:
            current.add(m.group(1))
        elif line.startswith("The ") or line.startswith("PE File"):
            current = None
    return result


def exports(tool, dll_dir, cache_dir, dll):
    path = os.path.join(dll_dir, dll)
    if not os.path.exists(path):
        return None
    cache = os.path.join(cache_dir, dll + ".json")
    stamp = os.path.getmtime(path)
    try:
        with open(cache) as f:
            data = json.load(f)
        if data.get("stamp") == stamp:
            return set(data["names"])
    except (OSError, ValueError):
        pass  # missing, or left half-written by an interrupted run
    names = set()
    in_table = False
    for line in objdump(tool, path).splitlines():
        if "[Ordinal/Name Pointer] Table" in line:
            in_table = True
            continue
        if in_table:
            m = re.match(r"\s+\[\s*\d+\]\s+(\S+)", line)
            if m:
                names.add(m.group(1))
            elif line.strip():
                in_table = False
    os.makedirs(cache_dir, exist_ok=True)
    # Links run in parallel: publish the cache by rename so that another
    # link never reads a half-written file.
    temporary = "%s.%d.tmp" % (cache, os.getpid())
    with open(temporary, "w") as f:
        json.dump({"stamp": stamp, "names": sorted(names)}, f)
    os.replace(temporary, cache)
    return names


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--objdump", required=True)
    ap.add_argument("--wine-dlls", required=True)
    ap.add_argument("--cache", required=True)
    ap.add_argument("binary")
    args = ap.parse_args()

    missing = []
    for dll, names in sorted(imports(args.objdump, args.binary).items()):
        if dll in PROJECT_DLLS:
            missing.append(f"{dll} (loaded at run time only, never imported)")
            continue
        available = exports(args.objdump, args.wine_dlls, args.cache, dll)
        if available is None:
            missing.append(f"{dll} (no such DLL in Wine)")
            continue
        missing += [f"{dll}!{n}" for n in sorted(names - available)]
    if missing:
        print(f"{args.binary}: imports that Wine cannot serve:", file=sys.stderr)
        for m in missing:
            print(f"  {m}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
