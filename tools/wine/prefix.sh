#!/usr/bin/env bash
# The Wine environment of a build folder.
#
#   prefix.sh start BUILD_DIR   fresh prefix BUILD_DIR/wineprefix, copied from
#                               a template kept in the cache, with the
#                               project's test DLLs installed; its server
#                               started persistent
#   prefix.sh stop BUILD_DIR    stops that prefix's server
#   prefix.sh messages BUILD_DIR
#                               prints, under a heading, what Wine itself
#                               said in the prefix's services and the
#                               programs they started (the updater's
#                               Windows service among them)
#
# Both take an optional PREFIX_DIR after BUILD_DIR: a run's private prefix
# instead of the build's own. A private prefix's server ends by itself 30 s
# after its last program, so that a run killed before it could stop the
# server leaves nothing running.
#
# The template is made once per Wine version and script: `wineboot -i`,
# Windows 10, no crash dialog and no debugger on crashes.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/../common.sh"
export WINEDEBUG=-all

usage="usage: prefix.sh start|stop|messages BUILD_DIR [PREFIX_DIR]"
action=${1:?$usage}
build=$(cd "${2:?$usage}" && pwd)
prefix=${3:-$build/wineprefix}
persistent=-p
[ "$prefix" = "$build/wineprefix" ] || persistent=-p30

quiet() { "$@" >/dev/null 2>&1 </dev/null; }
services_errors=services-stderr.log
# Wine without the Linux address-space randomisation (docs/wine.md): the
# prefix's services, which the first program boots, and what they start
# inherit it.
wine() { setarch "$(uname -m)" -R wine "$@"; }

# The wine.inf whose time Wine compares with a prefix's .update-timestamp.
wine_inf() {
  local dir
  for dir in /usr/share/wine /usr/local/share/wine /opt/wine*/share/wine; do
    [ -f "$dir/wine.inf" ] && { echo "$dir/wine.inf"; return; }
  done
}

# A prefix from the template. Wine's modules and locale tables under
# drive_c/windows, nine tenths of its 700 MB, are hard links to the
# template's files: Wine loads its builtin modules from its own folder and
# reads these only to find them, and the one thing that writes them in
# place, a prefix update, does not happen to a prefix of the current Wine
# (see the template's key). The registry, the profiles and every other
# file are copies of the prefix's own.
copy_template() {
  local template=$1 to=$2
  cp -a -l "$template" "$to"
  (cd "$template" && find . -type f ! \( -path './drive_c/windows/*' \( \
    -iname '*.dll' -o -iname '*.exe' -o -iname '*.drv' -o -iname '*.sys' \
    -o -iname '*.ocx' -o -iname '*.cpl' -o -iname '*.acm' -o -iname '*.tlb' \
    -o -iname '*.ax' -o -iname '*.ds' -o -iname '*.com' -o -iname '*.nls' \
    -o -iname '*.msstyles' \) \) -print0 |
    xargs -0 cp -p --parents --remove-destination -t "$to")
}

make_template() {
  local key dir tmp
  # Wine updates a prefix (rewriting its modules) when its wine.inf is
  # newer than the prefix's .update-timestamp: a reinstalled Wine of the
  # same version gets a template of its own, never an update of a copy.
  key=$( (cat "${BASH_SOURCE[0]}"; wine --version
          stat -c %Y "$(wine_inf)" 2>/dev/null || true) |
        sha256sum | cut -c1-16)
  dir=$NORV_CACHE/wine/template-$key
  if [ -f "$dir/.complete" ]; then
    echo "$dir"
    return
  fi
  tmp=$dir.tmp-$$
  rm -rf "$tmp"
  mkdir -p "$tmp"
  (
    export WINEPREFIX=$tmp
    # No Mono or Gecko installers: they would ask with a dialog.
    export WINEDLLOVERRIDES="mscoree=;mshtml="
    # Every call's output goes to /dev/null: Wine's helper services inherit
    # the output handles and would keep a caller's pipe open.
    quiet wine wineboot -i
    quiet wine winecfg -v win10
    quiet wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog \
      /t REG_DWORD /d 0 /f
    # A crashing test ends at once with its exception code: Wine starts
    # its debugger whether or not one is named, so name one that does not
    # exist.
    quiet wine reg add \
      'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' \
      /v Debugger /t REG_SZ /d 'C:\windows\system32\no-debugger.exe' /f
    # Let the server write the registry and exit.
    quiet wineserver -w
  )
  # Complete before it takes its place, which a rename makes at once: a
  # prefix started meanwhile made the same template and keeps its own.
  touch "$tmp/.complete"
  mv -T "$tmp" "$dir" 2>/dev/null || rm -rf "$tmp"
  echo "$dir"
}

# Stops the prefix's server and removes its socket folder.
stop_server() {
  local folder=
  [ -f "$prefix/wineserver" ] && folder=$(cat "$prefix/wineserver")
  quiet env WINEPREFIX="$prefix" wineserver -k || true
  case $folder in
    wine-[A-Za-z0-9][A-Za-z0-9][A-Za-z0-9][A-Za-z0-9][A-Za-z0-9][A-Za-z0-9])
      rm -rf "${TMPDIR:-/tmp}/$folder" ;;
  esac
}

case $action in
  start)
    template=$(make_template)
    if [ -d "$prefix" ]; then
      stop_server
      rm -rf "$prefix"
    fi
    copy_template "$template" "$prefix"
    rm -f "$prefix/.complete"
    # Debian's Wine keeps the name of the server's socket folder in the
    # prefix; a copy would share the template's folder with every prefix
    # made from it, where sockets are told apart by the prefix's inode
    # number alone. A server left running by a deleted prefix then answers
    # for a new prefix that is given the same inode, with another prefix's
    # registry, and dies when its owner is cleaned up. Each prefix gets a
    # folder of its own.
    rm -f "$prefix/wineserver"
    # Wine has no bcryptprimitives.dll; the system loads it from system32.
    # A new file, never one linked to the template's.
    cp --remove-destination "$build/tools/bcryptprimitives.dll" \
      "$prefix/drive_c/windows/system32/"
    # The server and Wine's services start here, on /dev/null: started by a
    # test instead, the services would inherit its output pipe and CTest
    # would wait for them forever. The first program of a new server boots
    # the prefix, Wine's service manager included, before it runs; an
    # explicit `wineboot -i` as that program boots it a second time, and
    # two service managers then serve the one control pipe: each call goes
    # to either of them, so a service made through one is absent from the
    # other and service starts time out (1053). Any other program boots it
    # once.
    # Their error output goes to a file, which holds no caller's pipe open:
    # when Wine ends a thread of the updater's Windows service, what it
    # said is the only trace of why (`messages` below).
    WINEPREFIX=$prefix quiet wineserver $persistent
    WINEPREFIX=$prefix wine cmd /c exit </dev/null >/dev/null \
      2>"$prefix/$services_errors"
    ;;
  messages)
    # Wine's own lines only ("wine: ...", "wine client error:..."; its
    # debug channels are off), under a heading; nothing when there are none.
    lines=
    if [ -f "$prefix/$services_errors" ]; then
      lines=$(grep -a -E '^wine[: ]|:err:' "$prefix/$services_errors" |
              tail -n 40 | cut -c1-400 || true)
    fi
    if [ -n "$lines" ]; then
      echo "--- Wine's messages in the prefix's services and their programs:"
      echo "$lines"
    fi
    ;;
  stop)
    [ -d "$prefix" ] && stop_server
    ;;
  *)
    echo "$usage" >&2
    exit 2
    ;;
esac
