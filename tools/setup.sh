#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Quick when
# they are all there already.
set -euo pipefail

PACKAGES=(
  # Cross compilers and Windows tools.
  g++-mingw-w64-x86-64-posix mingw-w64-tools
  # Wine: the launcher, the 64-bit loader, widl 8 and winedump, the .idl files.
  wine wine64 wine64-tools libwine-dev
  # Host build tools.
  cmake ninja-build ccache lld protobuf-compiler icu-devtools dpkg-dev make
  perl patch python3 xz-utils
  # The one formatter version the sources are checked against.
  clang-format-14
  # The test update server builds and signs packages with it.
  python3-cryptography
  # Sources and headers taken as they are.
  rapidjson-dev nlohmann-json3-dev
  # Test inputs and a display for the user-interface tests.
  wixl gcab p7zip-full zip brotli xvfb xauth imagemagick xdotool
  # Signs test programs and packages that carry a tag.
  osslsigncode
  # A browser engine with bindings for the system's python3: the browser
  # test of the web-view window's page.
  python3-pyqt5.qtwebengine
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q 'ok installed' ||
    missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
echo "setup: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
