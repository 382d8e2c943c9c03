#!/usr/bin/env python3
"""Copies the freshly built updater.exe to where the running version's
program lives for a user of the build's Wine prefix
(LocalAppData\\Norv\\TarveluneUpdater\\<version>\\updater.exe), so that
tests which start workers find it.

Usage: install_for_tests.py BUILD_DIR UPDATER_EXE VERSION
"""
import os
import platform
import shutil
import subprocess
import sys


def main():
    build, program, version = sys.argv[1:4]
    env = dict(os.environ)
    env.setdefault("WINEPREFIX", os.path.join(build, "wineprefix"))
    env.setdefault("WINEDEBUG", "-all")
    # Wine without the Linux address-space randomisation (docs/wine.md).
    fixed = ["setarch", platform.machine(), "-R"]
    local = subprocess.run(
        fixed + ["wine", "cmd", "/c", "echo %LOCALAPPDATA%"], env=env,
        check=True, stdin=subprocess.DEVNULL, capture_output=True, text=True,
        timeout=120).stdout.strip()
    unix = subprocess.run(
        fixed + ["winepath", "-u", local], env=env, check=True,
        stdin=subprocess.DEVNULL, capture_output=True, text=True,
        timeout=120).stdout.strip()
    folder = os.path.join(unix, "Norv", "TarveluneUpdater", version)
    os.makedirs(folder, exist_ok=True)
    target = os.path.join(folder, "updater.exe")
    # A program another run still executes is replaced, never rewritten.
    staged = target + ".new"
    shutil.copyfile(program, staged)
    os.replace(staged, target)
    print(target)


if __name__ == "__main__":
    main()
