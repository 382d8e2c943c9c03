#!/usr/bin/env bash
# CTest's emulator: runs a Windows binary in the build folder's Wine prefix
# through the Windows-side runner, so that the full exit code counts.
#
# Usage: run.sh BUILD/tools/winrun.exe PROGRAM.exe [ARGS...]
# With NORV_NEEDS_DISPLAY=1 and no DISPLAY, the run gets its own X server.
set -euo pipefail
runner=${1:?usage: run.sh WINRUN PROGRAM [ARGS...]}
program=${2:?usage: run.sh WINRUN PROGRAM [ARGS...]}
shift 2
build=$(cd "$(dirname "$runner")/.." && pwd)
export WINEPREFIX=${WINEPREFIX:-$build/wineprefix}
export WINEDEBUG=${WINEDEBUG:--all}
if [ ! -d "$WINEPREFIX/drive_c" ]; then
  echo "run.sh: no Wine prefix at $WINEPREFIX (tools/wine/prefix.sh start)" >&2
  exit 2
fi

# Wine reaches the Linux file system through drive Z:.
case $program in
  /*) program="Z:${program//\//\\}" ;;
esac
cmd=(wine "$runner" "$program" "$@")
if [ "${NORV_NEEDS_DISPLAY:-}" = 1 ] && [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1280x1024x24" "${cmd[@]}"
fi
exec "${cmd[@]}"
