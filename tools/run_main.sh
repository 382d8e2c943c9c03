#!/usr/bin/env bash
# Builds everything and starts the three programs under Wine.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=$("$here/build.sh" "$@" | tail -n 1)

"$here/wine/prefix.sh" start "$build"
trap '"$here/wine/prefix.sh" stop "$build"' EXIT
runner=$build/tools/winrun.exe
for program in updater/app/updater.exe updater/win/installer/Quorvex.exe \
               browser_installer/Dravelin.exe; do
  "$here/wine/run.sh" "$runner" $([[ $program == *Dravelin.exe ]] && echo --expect-exit=112) "$build/$program"
done
