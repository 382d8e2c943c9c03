#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, and the npm
# packages of the browser tests. Quick when they are all there already.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/common.sh"

PACKAGES=(
  # Cross compilers and Windows tools.
  g++-mingw-w64-x86-64-posix mingw-w64-tools
  # Wine: the launcher, the 64-bit loader, widl 8 and winedump, the .idl files.
  wine wine64 wine64-tools libwine-dev
  # Host build tools.
  cmake ninja-build ccache lld protobuf-compiler icu-devtools dpkg-dev make
  perl patch python3 xz-utils
  # The test update server builds and signs packages with it.
  python3-cryptography
  # Sources and headers taken as they are.
  rapidjson-dev nlohmann-json3-dev
  # Test inputs and a display for the user-interface tests.
  wixl gcab p7zip-full zip brotli xvfb xauth imagemagick xdotool
  # Signs test programs and packages that carry a tag.
  osslsigncode
  # The browser tests of the built-in pages: the engine and its driver's
  # runtime.
  chromium nodejs
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q 'ok installed' ||
    missing+=("$p")
done
# Some builds of nodejs bring npm along and conflict with the npm package.
command -v npm >/dev/null || missing+=(npm)
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The browser driver, exactly as locked, into the tree's ignored
# node_modules; the download cache lives with the build cache. Skipped while
# the installed copy was made from the same lock file.
browser=$here/browser
stamp=$browser/node_modules/.installed-from-lock
if ! cmp -s "$browser/package-lock.json" "$stamp"; then
  echo "setup: installing the browser tests' npm packages" >&2
  (cd "$browser" &&
    npm ci --prefer-offline --no-audit --no-fund --loglevel=error \
      --cache "$NORV_CACHE/npm" >/dev/null)
  cp "$browser/package-lock.json" "$stamp"
fi
