#!/usr/bin/env bash
# CTest's emulator: runs a Windows binary in the build folder's Wine prefix
# through the Windows-side runner, so that the full exit code counts.
#
# Usage: run.sh BUILD/tools/winrun.exe PROGRAM.exe [ARGS...]
# With NORV_NEEDS_DISPLAY=1 the run gets its own X server (unless DISPLAY is
# set) and its own prefix: Wine ties a prefix's desktop to the X display of
# the program that first opened it, for as long as the prefix's server
# lives. In the shared prefix that program may be any test running beside
# (no display at all: every window then goes to Wine's null driver and none
# reaches the X server) or a run whose X server has gone.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
runner=${1:?usage: run.sh WINRUN PROGRAM [ARGS...]}
program=${2:?usage: run.sh WINRUN PROGRAM [ARGS...]}
shift 2
build=$(cd "$(dirname "$runner")/.." && pwd)
export WINEDEBUG=${WINEDEBUG:--all}

# NORV_TEST_TIMEOUT: the entry's CTest time-out in seconds, counted from
# NORV_TEST_STARTED (seconds since 1970; default now). The runner stops a
# test still running a little before it, with the stacks of its threads,
# so that a hang names its place; a sixth of the time-out, at most 30 s,
# is left for the stacks (a few seconds) and for cleaning up.
if [ -n "${NORV_TEST_TIMEOUT:-}" ] && [ -z "${NORV_RUNNER_STOP_AT:-}" ]; then
  lead=$((NORV_TEST_TIMEOUT / 6))
  [ "$lead" -le 30 ] || lead=30
  started=${NORV_TEST_STARTED:-$(date +%s)}
  export NORV_RUNNER_STOP_AT=$((started + NORV_TEST_TIMEOUT - lead))
fi

if [ "${NORV_NEEDS_DISPLAY:-}" = 1 ]; then
  if [ -z "${DISPLAY:-}" ]; then
    exec xvfb-run -a -s "-screen 0 1280x1024x24" \
      "${BASH_SOURCE[0]}" "$runner" "$program" "$@"
  fi
  private=$build/wineprefix-display
  # Prefixes of runs that were killed before they could clean up.
  for old in "$private"/*; do
    [ -d "$old" ] || continue
    kill -0 "${old##*/}" 2>/dev/null || rm -rf "$old"
  done
  export WINEPREFIX=$private/$$
  mkdir -p "$private"
  trap '"$here/prefix.sh" stop "$build" "$WINEPREFIX"; rm -rf "$WINEPREFIX"' \
    EXIT
  "$here/prefix.sh" start "$build" "$WINEPREFIX"
else
  export WINEPREFIX=${WINEPREFIX:-$build/wineprefix}
fi
if [ ! -d "$WINEPREFIX/drive_c" ]; then
  echo "run.sh: no Wine prefix at $WINEPREFIX (tools/wine/prefix.sh start)" >&2
  exit 2
fi

# Wine reaches the Linux file system through drive Z:.
case $program in
  /*) program="Z:${program//\//\\}" ;;
esac
# Without the Linux address-space randomisation: see docs/wine.md. Every
# process the program starts inherits it.
cmd=(setarch "$(uname -m)" -R wine "$runner" "$program" "$@")
if [ "${NORV_NEEDS_DISPLAY:-}" = 1 ]; then
  # Not exec: the private prefix goes when the run ends.
  status=0
  "${cmd[@]}" || status=$?
  exit $status
fi
exec "${cmd[@]}"
