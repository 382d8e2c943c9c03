#!/usr/bin/env bash
# Builds everything, then shows the system's main job under Wine: the local
# test update server offers an app at versions 1 and 2; a tagged
# `Quorvex.exe` carrying the test-only updater program installs the updater
# and the app at version 1 for the machine; the installed
# `updater.exe --update-apps --system` updates the app to 2, a
# `updater.exe --wake --system` keeps both, and
# `updater.exe --uninstall --system` removes the updater;
# updater/app/test_program/update_apps_demo.cc prints each step. Ends with
# 0 only when every program ends as expected and the update happened.
# The server listens on 127.0.0.1 only and is stopped at the end.
#
# Only the steps and their figures reach the terminal. What the build, the
# programs and Wine print goes to BUILD_DIR/run_main.log, whose path ends
# the output; when a step fails, its last lines follow.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
started=$EPOCHREALTIME
# step TITLE: prints the step's title with the seconds since the start.
step() {
  awk -v from="$started" -v now="$EPOCHREALTIME" -v title="$1" \
    'BEGIN { printf "== %6.1f s  %s\n", now - from, title }'
}
fixture=$root/updater/e2e_server_fixture.py
build=${1:-$root/out}
mkdir -p "$build"
build=$(cd "$build" && pwd)
log=$build/run_main.log
: >"$log"
server=""
prefix_started=""
finish() {
  local status=$?
  [ -z "$server" ] || python3 "$fixture" stop "$server" || true
  [ -z "$prefix_started" ] || "$here/wine/prefix.sh" stop "$build" || true
  if [ "$status" -ne 0 ]; then
    echo "== failed; the last lines of $log:"
    tail -n 40 "$log"
    [ -z "$prefix_started" ] || "$here/wine/prefix.sh" messages "$build" 2>&1
  fi
  echo "== the build's, the programs' and Wine's output: $log"
  exit "$status"
}
trap finish EXIT
# Everything but the steps goes to the log.
exec 2>>"$log"

step "Building; what the build and the programs print goes to $log"
"$here/build.sh" "$build" >>"$log"
step "Built"

"$here/wine/prefix.sh" start "$build" >>"$log"
prefix_started=1

# run EXPECTED_EXIT PROGRAM [ARGS...]: the runner fails on another exit code.
run() {
  "$here/wine/run.sh" "$build/tools/winrun.exe" --expect-exit="$1" "${@:2}"
}

step "The browser installer starts"
# Built without payloads, the browser installer has nothing to unpack.
run 112 "$build/browser_installer/Dravelin.exe"

step "The local test update server starts"
server=$build/main_server
python3 "$fixture" start "$server" \
  "$root/tools/test_update_server/test_update_server.py" \
  "$build/updater/win/test_installer.exe" "$build/updater/e2e_app.msi"

step "A tagged setup program installs the updater and an app; the updater updates the app"
# update_apps_demo assembles Quorvex.exe around the test-only updater (7z,
# UpdateResourceW, osslsigncode), runs it, runs the installed
# `updater.exe --update-apps --system`, `--wake --system`, then
# `--uninstall --system`. The
# uninstall script keeps retrying under Wine; stopping the prefix ends it.
run 0 "$build/updater/app/test_program/update_apps_demo.exe" \
  "$server/server.json" "$build/main_install"
step "Done"
