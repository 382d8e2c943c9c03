#!/usr/bin/env bash
# Runs one scenario as CTest starts it: a Wine prefix of its own made afresh
# from the template, an X server of its own (the scenario's pictures are
# taken from it), the local test update server when the scenario needs it,
# then the scenario's driver. Everything it started is stopped at the end
# and the prefix removed (the server also ends by itself once this script
# has gone, even killed outright as by a CTest time-out, which no trap
# sees); what a person would look at afterwards is kept in
# BUILD/scenarios/NAME/artifacts: the pictures, the server's request log, the
# updater's logs and history, the runs, every process started, and
# metrics.json (wall time and processes started).
#
# Usage: run_scenario.sh BUILD NAME server|no-server DRIVER FILTER
# NORV_SCENARIO_KEEP_PREFIX=1 keeps the prefix for a look afterwards.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
build=$(cd "${1:?usage: run_scenario.sh BUILD NAME server|no-server DRIVER FILTER}" && pwd)
name=${2:?}
want_server=${3:?}
driver=${4:?}
filter=${5:?}
# The time-out counts from here: the runner stops a hung driver before it
# (tools/wine/run.sh).
NORV_TEST_STARTED=$(date +%s)
export NORV_TEST_STARTED

dir=$build/scenarios/$name
prefix=$dir/prefix
artifacts=$dir/artifacts
server=$dir/server
fixture=$root/updater/e2e_server_fixture.py
x_pid=

cleanup() {
  python3 "$fixture" stop "$server" >/dev/null 2>&1 || true
  if [ -d "$prefix" ]; then
    "$root/tools/wine/prefix.sh" stop "$build" "$prefix" || true
    [ "${NORV_SCENARIO_KEEP_PREFIX:-}" = 1 ] || rm -rf "$prefix"
  fi
  [ -n "$x_pid" ] && kill "$x_pid" 2>/dev/null || true
}
trap cleanup EXIT

[ -d "$prefix" ] && "$root/tools/wine/prefix.sh" stop "$build" "$prefix" || true
rm -rf "$dir"
mkdir -p "$artifacts"
setup_start=$(date +%s.%N)

# An X server of our own: the display number it picked comes back on a pipe.
display_file=$dir/display
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp \
  3>"$display_file" >/dev/null 2>&1 </dev/null &
x_pid=$!
for _ in $(seq 1 100); do
  [ -s "$display_file" ] && break
  sleep 0.1
done
[ -s "$display_file" ] || { echo "run_scenario.sh: Xvfb did not start" >&2; exit 1; }
export DISPLAY=:$(head -n 1 "$display_file")

"$root/tools/wine/prefix.sh" start "$build" "$prefix"
export WINEPREFIX=$prefix
if [ "$want_server" = server ]; then
  python3 "$fixture" start "$server" \
    "$root/tools/test_update_server/test_update_server.py" \
    "$build/updater/win/test_installer.exe" "$build/updater/e2e_app.msi" $$
  export NORV_SCENARIO_SERVER_INFO=$server/server.json
fi
export NORV_SCENARIO_ARTIFACTS="Z:${artifacts//\//\\}"
setup_seconds=$(awk "BEGIN { print $(date +%s.%N) - $setup_start }")

# Wine's process channel names every process created; the rest of its
# trace is dropped, and the driver's own error output passes through.
start=$(date +%s.%N)
set +e
{
  WINEDEBUG=-all,+process "$root/tools/wine/run.sh" \
    "$build/tools/winrun.exe" --test "$driver" --gtest_filter="$filter" \
    2>&1 1>&3 3>&- |
    awk -v out="$artifacts/processes.log" '
      /:trace:process:NtCreateUserProcess .* image / { print > out; fflush(out); next }
      /:trace:|^[0-9a-f]+:(fixme|err|warn):/ { next }
      { print > "/dev/stderr" }'
  status=${PIPESTATUS[0]}
} 3>&1
set -e
seconds=$(awk "BEGIN { print $(date +%s.%N) - $start }")

# What the server saw and what the updater wrote, for a look afterwards.
[ -f "$server/requests.jsonl" ] && cp "$server/requests.jsonl" "$artifacts/"
find "$prefix/drive_c" \( -name 'updater.log*' -o -name 'updater_history.jsonl*' \) \
  -type f -print0 2>/dev/null |
  while IFS= read -r -d '' file; do
    scope=$(basename "$(dirname "$(dirname "$file")")")
    cp "$file" "$artifacts/${scope}_$(basename "$file")"
  done

# A failed run's record keeps only its output, and CI keeps no artifacts:
# the updater's last log lines go with the output.
if [ "$status" != 0 ]; then
  for log in "$artifacts"/*_updater.log; do
    [ -f "$log" ] || continue
    echo "--- last lines of $(basename "$log"):" >&2
    tail -n 80 "$log" | cut -c1-400 >&2
  done
  "$root/tools/wine/prefix.sh" messages "$build" "$prefix" >&2
fi

python3 - "$artifacts" "$name" "$seconds" "$setup_seconds" "$status" <<'EOF'
import collections, json, os, re, sys
artifacts, name, seconds, setup, status = sys.argv[1:]
# The driver itself and Wine's own helpers (console hosts, the desktop,
# its services) are not the scenario's.
not_counted = {"scenario_driver.exe", "conhost.exe", "explorer.exe",
               "services.exe", "winedevice.exe", "plugplay.exe",
               "svchost.exe", "rpcss.exe"}
images = collections.Counter()
path = os.path.join(artifacts, "processes.log")
if os.path.exists(path):
    for line in open(path, errors="replace"):
        match = re.search(r'image L"([^"]*)"', line)
        if match:
            images[match.group(1).split("\\\\")[-1].lower()] += 1
processes = sum(n for image, n in images.items() if image not in not_counted)
with open(os.path.join(artifacts, "metrics.json"), "w") as f:
    json.dump({"scenario": name, "seconds": round(float(seconds), 1),
               "setup_seconds": round(float(setup), 1),
               "processes_started": processes,
               "images": dict(images), "exit": int(status)}, f, indent=1)
print("scenario %s: %.1f s (set-up %.1f s), %d processes started: %s" % (
    name, float(seconds), float(setup), processes,
    ", ".join("%s x%d" % item for item in sorted(images.items()))))
EOF
exit "$status"
