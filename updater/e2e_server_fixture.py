#!/usr/bin/env python3
"""Starts and stops the test update server for the end-to-end update tests.

  e2e_server_fixture.py start WORKDIR SERVER_SCRIPT TEST_INSTALLER MSI [OWNER]
  e2e_server_fixture.py bench WORKDIR SERVER_SCRIPT TEST_INSTALLER
  e2e_server_fixture.py stop WORKDIR

"start" empties WORKDIR, writes the server's config (two apps, each with
releases 1 and 2, every package holding the test installer that records its
version under the app's key; the first app offers version 2 as a full
package, the second as an xz-compressed one; a third app's version 2 is
the per-user Windows Installer package MSI, which records its version
there too, and a fourth app's the per-machine package beside it;
ten more apps have releases 1 and 2 as full packages;
three more apps have releases 1, 2 and 3, where 3 is offered as a patch
from 2 with the full package after it: WORKDIR/zucc.patch, puff.patch and
fallback.patch (a zucc patch), which the tests write once the packages
exist); the qualification app's version 1 lets a new updater qualify),
starts the server in the background and returns once its info file, WORKDIR/server.json, is written. "bench" does the same for
one app whose version 2 carries 100 MiB of random bytes beside the test
installer, for updater_download_perftest. The tests under Wine read
that file through drive Z:. "stop" ends the server that "start" started;
given the process id OWNER, the server also ends by itself once that
process has ended, however it ended.
"""
import json
import os
import shutil
import signal
import subprocess
import sys
import time


# The apps of update_e2e_unittest.cc.
FULL_APP = "{5e2a0d41-e2e-full}"
XZ_APP = "{5e2a0d42-e2e-xz}"
MSI_APP = "{5e2a0d43-e2e-msi}"
# The app whose version 2 is the per-machine package, e2e_app_machine.msi,
# which the build puts beside MSI; for a machine's updater.
MSI_MACHINE_APP = "{5e2a0d48-e2e-msi-machine}"
BENCH_APP = "{5e2a0d47-e2e-bench}"
# The app a newly installed updater updates to qualify itself.
QUALIFICATION_APP = "{43f3a046-04b3-4443-a770-d67dae90e440}"
BENCH_PAYLOAD_SIZE = 100 << 20
# Ten more apps with releases 1 and 2, for many apps served in one run.
MANY_APPS = tuple("{5e2a0d5%d-e2e-many}" % n for n in range(10))
# App, patch type, patch file.
DIFF_APPS = (("{5e2a0d44-e2e-zucc}", "zucc", "zucc.patch"),
             ("{5e2a0d45-e2e-puff}", "puff", "puff.patch"),
             ("{5e2a0d46-e2e-fallback}", "zucc", "fallback.patch"))


def release(version, installer, app_id, pipeline, installs=True):
    """A release whose package runs the test installer. It records the
    version as an installed app's installer does (its Clients key's "pv");
    unless `installs` is false: the qualification app is only updated,
    never installed on the machine, so nothing keeps it registered once
    its update is done."""
    arguments = " ".join([
        "app=%s" % app_id,
        ("version=%s" if installs else "sz:TestVersion=%s") % version,
        "dword:InstallerResult=0",
        "sz:InstallerSuccessLaunchCmdLine=launch-%s" % version,
    ])
    return {"version": version, "files": {"test_installer.exe": installer},
            "run": "test_installer.exe", "arguments": arguments,
            "pipelines": [pipeline]}


def msi_release(version, msi):
    name = os.path.basename(msi)
    return {"version": version, "files": {name: msi}, "run": name,
            "pipelines": ["full"]}


def start(workdir, server_script, installer, msi, owner=None):
    def apps_of(workdir):
        return test_apps(workdir, installer, msi)
    return serve(workdir, server_script, apps_of,
                 ["--exit-with", owner] if owner else [])


def bench(workdir, server_script, installer):
    def apps_of(workdir):
        payload = os.path.join(workdir, "payload.bin")
        with open(payload, "wb") as f:
            for _ in range(BENCH_PAYLOAD_SIZE >> 20):
                f.write(os.urandom(1 << 20))
        second = release("2", installer, BENCH_APP, "full")
        second["files"]["payload.bin"] = payload
        return {BENCH_APP: {"releases": [
            release("1", installer, BENCH_APP, "full"), second]}}
    return serve(workdir, server_script, apps_of)


def test_apps(workdir, installer, msi):
    apps = {
        app_id: {"releases": [release("1", installer, app_id, pipeline),
                              release("2", installer, app_id, pipeline)]}
        for app_id, pipeline in ((FULL_APP, "full"), (XZ_APP, "xz"))}
    for app_id in MANY_APPS:
        apps[app_id] = {"releases": [release("1", installer, app_id, "full"),
                                     release("2", installer, app_id, "full")]}
    apps[QUALIFICATION_APP] = {"releases": [
        release("1", installer, QUALIFICATION_APP, "full", installs=False)]}
    apps[MSI_APP] = {"releases": [release("1", installer, MSI_APP, "full"),
                                  msi_release("2", msi)]}
    machine_msi = os.path.join(os.path.dirname(msi), "e2e_app_machine.msi")
    apps[MSI_MACHINE_APP] = {"releases": [
        release("1", installer, MSI_MACHINE_APP, "full"),
        msi_release("2", machine_msi)]}
    for app_id, kind, patch in DIFF_APPS:
        third = release("3", installer, app_id, kind)
        third["patches"] = [{"type": kind,
                             "file": os.path.join(workdir, patch)}]
        third["pipelines"] = [kind, "full"]
        apps[app_id] = {"releases": [release("1", installer, app_id, "full"),
                                     release("2", installer, app_id, "full"),
                                     third]}
    return apps


def serve(workdir, server_script, apps_of, extra_arguments=()):
    stop(workdir)
    shutil.rmtree(workdir, ignore_errors=True)
    os.makedirs(workdir)
    config = os.path.join(workdir, "apps.json")
    with open(config, "w") as f:
        json.dump({"apps": apps_of(workdir)}, f)
    info = os.path.join(workdir, "server.json")
    with open(os.path.join(workdir, "server.log"), "wb") as log:
        # Its own session and no pipe of ours, so that this step ends while
        # the server lives on for the tests.
        server = subprocess.Popen(
            [sys.executable, server_script, "--workdir", workdir,
             "--config", config, "--info-file", info, "--https",
             *extra_arguments],
            stdin=subprocess.DEVNULL, stdout=log, stderr=log,
            start_new_session=True)
    with open(os.path.join(workdir, "server.pid"), "w") as f:
        f.write(str(server.pid))
    deadline = time.monotonic() + 120
    while not os.path.exists(info):
        if server.poll() is not None or time.monotonic() > deadline:
            with open(os.path.join(workdir, "server.log")) as f:
                sys.stderr.write(f.read())
            stop(workdir)
            return 1
        time.sleep(0.1)
    return 0


def stop(workdir):
    pid_file = os.path.join(workdir, "server.pid")
    try:
        with open(pid_file) as f:
            pid = int(f.read())
    except (OSError, ValueError):
        return 0
    os.remove(pid_file)
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        return 0
    for _ in range(100):
        try:
            # Reaps it when it is our child; otherwise only probes it.
            if os.waitpid(pid, os.WNOHANG)[0] == pid:
                return 0
        except ChildProcessError:
            pass
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return 0
        time.sleep(0.05)
    os.kill(pid, signal.SIGKILL)
    return 0


def main(argv):
    if len(argv) in (6, 7) and argv[1] == "start":
        return start(*argv[2:])
    if len(argv) == 5 and argv[1] == "bench":
        return bench(*argv[2:])
    if len(argv) == 3 and argv[1] == "stop":
        return stop(argv[2])
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
