#!/usr/bin/env bash
# Builds everything and runs every test under Wine; prints CTest's summary.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=$("$here/build.sh" "$@" | tail -n 1)

"$here/wine/prefix.sh" start "$build"
trap '"$here/wine/prefix.sh" stop "$build"' EXIT
cd "$build"
rm -f test-failures.txt
if ! ctest --output-on-failure -j "$(nproc)"; then
  # A short account of each failure, which .ci/run prints again last.
  {
    python3 "$here/summarize_test_failures.py" "$build"
    "$here/wine/prefix.sh" messages "$build"
  } | tee test-failures.txt
  exit 1
fi
