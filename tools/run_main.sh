#!/usr/bin/env bash
# Builds everything, then shows the system's main job under Wine: the local
# test update server offers an app at versions 1 and 2, the test-only
# updater program installs itself (`updater.exe --install --silent
# --system`), and (`updater.exe --update-apps --system`) updates the app from 1
# to 2; updater/app/test_program/update_apps_demo.cc prints each step. Ends
# with 0 only when every program ends as expected and the update happened.
# The server listens on 127.0.0.1 only and is stopped at the end.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
build=$("$here/build.sh" "$@" | tail -n 1)
fixture=$root/updater/e2e_server_fixture.py
server=$build/main_server

"$here/wine/prefix.sh" start "$build"
trap 'python3 "$fixture" stop "$server"; "$here/wine/prefix.sh" stop "$build"' EXIT

# run EXPECTED_EXIT PROGRAM [ARGS...]: the runner fails on another exit code.
run() {
  "$here/wine/run.sh" "$build/tools/winrun.exe" --expect-exit="$1" "${@:2}"
}

echo "== The browser installer starts"
# Built without payloads, the browser installer has nothing to unpack.
run 112 "$build/browser_installer/Dravelin.exe"

echo "== The local test update server starts"
python3 "$fixture" start "$server" \
  "$root/tools/test_update_server/test_update_server.py" \
  "$build/updater/win/test_installer.exe" "$build/updater/e2e_app.msi"

echo "== The test-only updater installs itself for the machine"
# As the setup program unpacks it: the program, its uninstall script and
# (for the test-only build) the server's URL and keys beside them.
stage=$build/main_install
rm -rf "$stage" && mkdir -p "$stage"
cp "$build/updater/app/test_program/bin/updater.exe" \
  "$root/updater/win/setup/uninstall.cmd" "$stage/"
python3 - "$server/server.json" "$stage/test_constants.json" <<'PY'
import json, sys
info = json.load(open(sys.argv[1]))
keys = ("url", "cup_key_version", "cup_public_key", "publisher_key_sha256")
json.dump({k: info[k] for k in keys}, open(sys.argv[2], "w"))
PY
run 0 "$stage/updater.exe" --install --silent --system

echo "== updater.exe updates an app from version 1 to version 2"
run 0 "$build/updater/app/test_program/update_apps_demo.exe" \
  "$server/server.json"

echo "== The installed test-only updater removes itself again"
# Its uninstall script keeps retrying under Wine; stopping the prefix ends it.
version=$(cat "$root/VERSION")
prefix=${WINEPREFIX:-$build/wineprefix}
run 0 "$prefix/drive_c/Program Files (x86)/Norv/TarveluneUpdater/$version/updater.exe" \
  --uninstall --system
echo "== Done"
