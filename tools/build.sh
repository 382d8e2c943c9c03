#!/usr/bin/env bash
# Installs what the build needs, builds the dependencies (or takes them from
# the cache) and builds the whole tree into BUILD_DIR (default: out/).
# Prints the build folder as its last line.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
. "$here/common.sh"

build=${1:-$root/out}
# Apt refuses a second user instead of waiting for the first: a checkout set
# up beside another (two runs on a new machine) waits here until the first
# has its packages, source lists and dependencies, then reuses them.
exec 9>/var/lock/norv-apt.lock
if ! flock -n 9; then
  echo "build: waiting for the set-up that holds /var/lock/norv-apt.lock" >&2
  flock 9
fi
"$here/setup.sh"
deps=$("$here/deps.sh" | tail -n 1)
exec 9>&-

export CCACHE_DIR=$NORV_CACHE/ccache
export CCACHE_BASEDIR=$root
export CCACHE_MAXSIZE=5G
# Each source's path maps to "../../" in __FILE__: the same object from any
# clone, so the cache is shared by every checkout.
export CCACHE_NOHASHDIR=1
# Keys from the compiler's own dependency file instead of a second,
# preprocessing run of every source: a miss costs about 1% over the bare
# compiler instead of 15% (24 sources measured), and hits work as before.
export CCACHE_DEPEND=1

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$here/toolchain-mingw64.cmake" \
  -DNORV_DEPS_PREFIX="$deps" >&2
cmake --build "$build" >&2
echo "$build"
