#!/usr/bin/env bash
# Cross-builds the third-party libraries as static x86_64-w64-mingw32 archives
# from Debian's source packages, into a prefix under the build cache.
#
# The prefix is keyed by this script, the source-package versions and the
# compiler version, so a second run with nothing changed only prints the
# prefix path. Prints the prefix path as its last line of standard output;
# everything else goes to standard error.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=tools/common.sh
. "$here/common.sh"

TRIPLE=x86_64-w64-mingw32
CC_BIN=$TRIPLE-gcc-posix
CXX_BIN=$TRIPLE-g++-posix
JOBS=${JOBS:-$(nproc)}
PACKAGES=(zlib openssl protobuf abseil icu brotli xz-utils double-conversion
          googletest benchmark 7zip)
# Copied as they are from installed Debian packages into the prefix (keep in
# step with install_header_only): their contents are part of the cache key.
COPIED=(/usr/include/rapidjson /usr/include/nlohmann)

log() { echo "deps: $*" >&2; }

ensure_deb_src() {
  # Source entries for the main suites only: this mirror does not carry the
  # security suite's sources, and apt would then look there for the shared
  # original tarballs too.
  local out=/etc/apt/sources.list.d/norv-deb-src.sources
  [ -f "$out" ] && return 0
  python3 - "$out" <<'PY'
import glob, sys
stanzas = []
for path in glob.glob("/etc/apt/sources.list.d/*.sources"):
    for block in open(path).read().split("\n\n"):
        lines = [l for l in block.splitlines() if l and not l.startswith("#")]
        fields = dict(l.split(":", 1) for l in lines if ":" in l)
        uris = fields.get("URIs", "")
        if fields.get("Types", "").split() == ["deb"] and "debian" in uris \
                and "security" not in uris:
            stanzas.append("\n".join("Types: deb-src" if l.startswith("Types:")
                                      else l for l in lines))
for line in open("/etc/apt/sources.list").read().splitlines() \
        if glob.glob("/etc/apt/sources.list") else []:
    parts = line.split()
    if parts[:1] == ["deb"] and "security" not in line and "debian" in line:
        stanzas.append("Types: deb-src\nURIs: %s\nSuites: %s\nComponents: %s"
                       % (parts[1], parts[2], " ".join(parts[3:])))
open(sys.argv[1], "w").write("\n\n".join(stanzas) + "\n")
PY
  apt-get update -qq >&2
}

# OpenSSL alone comes from Debian 13 (ML-DSA-44 needs 3.5; Debian 12 has 3.0).
# Its source list lives in an apt state of its own, so that no other package,
# and no other apt user of the machine, sees the newer suite.
TRIXIE_APT=$NORV_CACHE/apt-trixie
apt_opts() {  # apt_opts NAME: the apt options under which NAME's sources are
  [ "$1" = openssl ] || return 0
  echo "-o Dir::Etc::SourceList=$TRIXIE_APT/sources.list" \
    "-o Dir::Etc::SourceParts=/dev/null -o Dir::State::Lists=$TRIXIE_APT/lists" \
    "-o Dir::Cache=$TRIXIE_APT/cache"
}

ensure_trixie_src() {
  [ -n "$(ls "$TRIXIE_APT"/lists/*_Sources* 2>/dev/null)" ] && return 0
  local uri
  uri=$(awk '/^URIs:/{print $2; exit}' \
    /etc/apt/sources.list.d/norv-deb-src.sources)
  mkdir -p "$TRIXIE_APT/lists/partial" "$TRIXIE_APT/cache/archives/partial"
  echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg]" \
    "$uri trixie main" > "$TRIXIE_APT/sources.list"
  # shellcheck disable=SC2046
  apt-get $(apt_opts openssl) update -qq >&2
}

source_versions() {  # newest first
  # shellcheck disable=SC2046
  apt-cache $(apt_opts "$1") showsrc --only-source "$1" 2>/dev/null |
    awk '/^Version:/{print $2}' | sort -rVu
}

ensure_deb_src
ensure_trixie_src
key_input=$(
  cat "${BASH_SOURCE[0]}" "$here/toolchain-mingw64.cmake"
  find "${COPIED[@]}" -type f -print0 | sort -z | xargs -0 sha256sum
  for p in "${PACKAGES[@]}"; do echo "$p" $(source_versions "$p"); done
  $CXX_BIN --version | head -n 1
  dpkg-query -W -f='icu-devtools ${Version}\n' icu-devtools
)
KEY=$(printf '%s' "$key_input" | sha256sum | cut -c1-16)
PREFIX=$NORV_CACHE/deps/$KEY
reuse_if_complete() {
  [ -f "$PREFIX/.complete" ] || return 0
  log "reusing $PREFIX"
  echo "$PREFIX"
  exit 0
}
reuse_if_complete

# One build at a time per cache, whatever its key: the work folders of a
# second build would be deleted below. A build that waited finds the
# prefix complete when the first one built the same key.
mkdir -p "$NORV_CACHE/deps"
exec 9>"$NORV_CACHE/deps/.lock"
if ! flock -n 9; then
  log "waiting for the dependency build that holds $NORV_CACHE/deps/.lock"
  flock 9
fi
reuse_if_complete

WORK=$NORV_CACHE/deps/work-$KEY
# Half-built prefixes of earlier runs are of no use.
rm -rf "$NORV_CACHE"/deps/work-* "$PREFIX"
mkdir -p "$WORK/src" "$PREFIX"
chmod 755 "$WORK" "$WORK/src"  # apt's download user must reach it
start=$(date +%s)

fetch() {  # fetch NAME: unpacks Debian's source package, prints its folder
  local name=$1 extra=${2:-}
  (
    cd "$WORK/src"
    # A security update's sources are not always on the mirror: fall back
    # to the newest version that can be had.
    local v got=
    for v in $(source_versions "$name"); do
      # shellcheck disable=SC2046
      if apt-get $(apt_opts "$name") source --only-source --download-only -qq "$name=$v" >/dev/null 2>&1; then
        got=$v
        break
      fi
    done
    [ -n "$got" ] || { log "no source of $name can be fetched"; exit 1; }
    log "$name $got"
    local dsc
    dsc=$(ls -1 "${name}"_*.dsc | head -n 1)
    dpkg-source $extra -x "$dsc" "$name" >/dev/null
  )
  echo "$WORK/src/$name"
}

TOOLCHAIN=$here/toolchain-mingw64.cmake
cmake_build() {  # cmake_build SRC BUILD [cmake args...]
  local src=$1 bld=$2
  shift 2
  cmake -S "$src" -B "$bld" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DCMAKE_INSTALL_PREFIX="$PREFIX" \
    -DNORV_DEPS_PREFIX="$PREFIX" -DCMAKE_POSITION_INDEPENDENT_CODE=OFF \
    "$@" >&2
}

build_zlib() {
  log "zlib and minizip"
  local src
  src=$(fetch zlib)
  # minizip's reader switches its traditional zip decryption off in its own
  # source; encrypted entries must open with their password.
  sed -i '/^#ifndef NOUNCRYPT$/{N;N;s/^#ifndef NOUNCRYPT\n *#define NOUNCRYPT\n#endif$//}' \
    "$src/contrib/minizip/unzip.c"
  if grep -q 'define NOUNCRYPT' "$src/contrib/minizip/unzip.c"; then
    log "minizip: cannot turn decryption on"
    exit 1
  fi
  # Debian's tarball lacks win32/, which upstream's CMake needs for its
  # resource file; build the two static libraries with a list of our own.
  cat > "$src/CMakeLists.norv.txt" <<'CM'
cmake_minimum_required(VERSION 3.16)
project(zlib C)
file(GLOB ZSRC ${SRC}/*.c)
list(FILTER ZSRC EXCLUDE REGEX "(example|minigzip)[^/]*\\.c$")
add_library(z STATIC ${ZSRC})
target_include_directories(z PUBLIC ${SRC})
set(MZ ${SRC}/contrib/minizip)
add_library(minizip STATIC ${MZ}/ioapi.c ${MZ}/unzip.c ${MZ}/zip.c
            ${MZ}/mztools.c ${MZ}/iowin32.c)
target_include_directories(minizip PUBLIC ${SRC} ${MZ})
foreach(t z minizip)
  target_compile_definitions(${t} PRIVATE _LARGEFILE64_SOURCE HAVE_UNISTD_H)
endforeach()
install(TARGETS z minizip ARCHIVE DESTINATION lib)
install(FILES ${SRC}/zlib.h ${SRC}/zconf.h DESTINATION include)
install(FILES ${MZ}/ioapi.h ${MZ}/unzip.h ${MZ}/zip.h ${MZ}/mztools.h
        ${MZ}/iowin32.h DESTINATION include/minizip)
CM
  mkdir -p "$WORK/zlib-cm"
  cp "$src/CMakeLists.norv.txt" "$WORK/zlib-cm/CMakeLists.txt"
  cmake_build "$WORK/zlib-cm" "$WORK/b-zlib" -DSRC="$src"
  cmake --build "$WORK/b-zlib" -j "$JOBS" >&2
  cmake --install "$WORK/b-zlib" >&2
}

# What no program or test of the tree calls. The default provider links
# every algorithm it offers, so each left in costs the shipped programs its
# code; the assembly stays (hashing is several times slower without it).
# Kept: SHA-1, SHA-2, SHA-3 (ML-DSA), MD5, AES (the random generator), RSA,
# EC, X25519/Ed25519, ML-DSA, X.509 and PEM.
OPENSSL_UNUSED=(
  no-argon2 no-aria no-bf no-blake2 no-camellia no-capieng no-cast no-chacha
  no-cmp no-cms no-comp no-ct no-default-thread-pool no-des no-dgram no-dh
  no-dsa no-dso no-ec2m no-engine no-gost no-http no-idea no-legacy no-md4
  no-mdc2 no-ml-kem no-multiblock no-ocb no-ocsp no-padlockeng no-poly1305
  no-psk no-quic no-rc2 no-rc4 no-rfc3779 no-rmd160 no-scrypt no-seed
  no-siphash no-siv no-slh-dsa no-sm2 no-sm3 no-sm4 no-srp no-srtp no-ssl
  no-thread-pool no-tls no-dtls no-ts no-ui-console no-whirlpool no-winstore
)

build_openssl() {
  log "openssl"
  local src
  src=$(fetch openssl)
  mkdir -p "$WORK/b-openssl"
  (
    cd "$WORK/b-openssl"
    "$src/Configure" mingw64 --cross-compile-prefix=$TRIPLE- \
      CC=gcc-posix CXX=g++-posix --prefix="$PREFIX" --libdir=lib \
      --openssldir="$PREFIX/ssl" --release no-shared no-tests \
      "${OPENSSL_UNUSED[@]}" >&2
    # Only the crypto library: the system speaks TLS through WinHTTP.
    make -j "$JOBS" build_generated >&2
    make -j "$JOBS" libcrypto.a >&2
    mkdir -p "$PREFIX/include/openssl" "$PREFIX/lib"
    cp "$src"/include/openssl/*.h "$PREFIX/include/openssl/"
    cp include/openssl/*.h "$PREFIX/include/openssl/"
    cp libcrypto.a "$PREFIX/lib/"
  )
}

build_protobuf() {
  log "protobuf lite"
  local src
  src=$(fetch protobuf)
  cmake_build "$src" "$WORK/b-protobuf" -Dprotobuf_BUILD_TESTS=OFF \
    -Dprotobuf_BUILD_PROTOC_BINARIES=OFF -Dprotobuf_BUILD_LIBPROTOC=OFF \
    -Dprotobuf_WITH_ZLIB=OFF -Dprotobuf_BUILD_SHARED_LIBS=OFF \
    -DCMAKE_CXX_STANDARD=20
  cmake --build "$WORK/b-protobuf" -j "$JOBS" --target libprotobuf-lite >&2
  for c in libprotobuf-lite protobuf-headers Unspecified; do
    cmake --install "$WORK/b-protobuf" --component "$c" >&2
  done
  # The generated package config names the full library, which is not built.
  rm -rf "$PREFIX/lib/cmake/protobuf" "$PREFIX/lib/pkgconfig/protobuf.pc"
}

build_abseil() {
  log "abseil"
  local src
  # Upstream sources with only the security fix: Debian's other patches set
  # its own ABI policy and link -latomic, which picks a DLL on mingw.
  src=$(fetch abseil --skip-patches)
  # Debian names its security fixes after their CVE: every one the series
  # lists applies, so a new revision's fixes come with it (the version is
  # part of the key).
  (
    cd "$src"
    for patch in $(grep -E '^CVE-[0-9]+-[0-9]+' debian/patches/series); do
      log "abseil: applying $patch"
      patch -p1 -s < "debian/patches/$patch"
    done
  )
  cmake_build "$src" "$WORK/b-abseil" -DCMAKE_CXX_STANDARD=20 \
    -DABSL_PROPAGATE_CXX_STD=ON -DBUILD_TESTING=OFF -DBUILD_SHARED_LIBS=OFF
  cmake --build "$WORK/b-abseil" -j "$JOBS" >&2
  cmake --install "$WORK/b-abseil" >&2
}

build_icu() {
  log "icu"
  local src host
  src=$(fetch icu)
  # The cross build needs host tools only to package the prebuilt data;
  # Debian's icu-devtools of the same version serve.
  host=$WORK/icu-host
  mkdir -p "$host/bin" "$host/config"
  ln -sf "$(command -v icupkg)" "$host/bin/icupkg"
  ln -sf "$(command -v pkgdata)" "$host/bin/pkgdata"
  local ver
  ver=$(sed -n 's/^#define U_ICU_VERSION "\(.*\)"/\1/p' \
    "$src/source/common/unicode/uvernum.h")
  cat > "$host/config/icucross.mk" <<MK
CROSS_ICU_VERSION=$ver
TOOLEXEEXT=
TOOLBINDIR=\$(cross_buildroot)/bin
TOOLLIBDIR=\$(cross_buildroot)/lib
INVOKE=
PKGDATA_INVOKE=
MK
  : > "$host/config/icucross.inc"
  # Keep only the data the system uses: converters, normalization, IDNA,
  # StringPrep and the break/charset-detection tables.
  local dat full
  full=$(ls "$src"/source/data/in/icudt*l.dat)
  # icupkg wants the archive's own file name.
  mkdir -p "$WORK/icu-lean"
  dat=$WORK/icu-lean/$(basename "$full")
  cp "$full" "$dat"
  icupkg -l "$dat" > "$WORK/icu-all.txt"
  grep -vE '\.(cnv|nrm|spp|icu|cfu)$|^cnvalias\.icu$' "$WORK/icu-all.txt" \
    > "$WORK/icu-drop.txt" || true
  icupkg -r "$WORK/icu-drop.txt" "$dat" >&2
  # Leave out the services the system never calls (formatting, collation,
  # transliteration, regular expressions, break iteration, service
  # registration): conversion, normalization, IDNA and charset detection
  # need none of them. Set in the installed header, so that consumers see
  # the same configuration.
  sed -i '/^#define __UCONFIG_H__$/a #define UCONFIG_NO_FORMATTING 1\n#define UCONFIG_NO_COLLATION 1\n#define UCONFIG_NO_TRANSLITERATION 1\n#define UCONFIG_NO_REGULAR_EXPRESSIONS 1\n#define UCONFIG_NO_BREAK_ITERATION 1\n#define UCONFIG_NO_SERVICE 1' \
    "$src/source/common/unicode/uconfig.h"
  grep -q '^#define UCONFIG_NO_SERVICE 1$' \
    "$src/source/common/unicode/uconfig.h" ||
    { log "could not configure ICU's services"; exit 1; }
  # Of the internationalization library the system calls the charset
  # detector alone: its sources and the library's clean-up hook are all
  # that is built of it (a tenth of that library's compile time).
  printf '%s\n' csdetect.cpp csmatch.cpp csr2022.cpp csrecog.cpp csrmbcs.cpp \
    csrsbcs.cpp csrucode.cpp csrutf8.cpp inputext.cpp ucln_in.cpp ucsdet.cpp \
    > "$src/source/i18n/sources.txt"
  mkdir -p "$WORK/b-icu"
  (
    cd "$WORK/b-icu"
    CPPFLAGS=-DU_STATIC_IMPLEMENTATION CC=$CC_BIN CXX=$CXX_BIN \
      CXXFLAGS=-O2 CFLAGS=-O2 \
      "$src/source/configure" --host=$TRIPLE --with-cross-build="$host" \
      --prefix="$PREFIX" --enable-static --disable-shared \
      --with-data-packaging=static --disable-tests --disable-samples \
      --disable-extras --disable-layoutex --disable-icuio --disable-tools >&2
    make -j "$JOBS" ICUDATA_SOURCE_ARCHIVE="$dat" >&2
    make install ICUDATA_SOURCE_ARCHIVE="$dat" >&2
  )
  # On mingw the real data library lands in bin/ and lib/ gets a stub.
  if [ -f "$PREFIX/bin/sicudt.a" ]; then
    cp "$PREFIX/bin/sicudt.a" "$PREFIX/lib/libsicudt.a"
  fi
  rm -rf "$PREFIX/lib/pkgconfig"/icu-*.pc
}

build_brotli() {
  log "brotli"
  local src
  src=$(fetch brotli)
  cmake_build "$src" "$WORK/b-brotli" -DBROTLI_DISABLE_TESTS=ON
  cmake --build "$WORK/b-brotli" -j "$JOBS" >&2
  cmake --install "$WORK/b-brotli" >&2
  # 1.0.9 always builds DLLs and its tool: remove them so that nothing can
  # link an import library by accident.
  rm -f "$PREFIX"/bin/brotli* "$PREFIX"/bin/libbrotli*.dll \
    "$PREFIX"/lib/libbrotli{common,dec,enc}.dll.a
  rm -rf "$PREFIX/lib/pkgconfig"/libbrotli*.pc
}

build_xz() {
  log "xz (liblzma)"
  local src
  src=$(fetch xz-utils)
  cmake_build "$src" "$WORK/b-xz" -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTING=OFF
  cmake --build "$WORK/b-xz" -j "$JOBS" --target liblzma >&2
  cmake --install "$WORK/b-xz" --component liblzma_Development >&2
}

build_double_conversion() {
  log "double-conversion"
  local src
  src=$(fetch double-conversion)
  cmake_build "$src" "$WORK/b-dc" -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTING=OFF
  cmake --build "$WORK/b-dc" -j "$JOBS" >&2
  cmake --install "$WORK/b-dc" >&2
}

build_googletest() {
  log "googletest"
  local src
  src=$(fetch googletest)
  cmake_build "$src" "$WORK/b-gtest" -DBUILD_SHARED_LIBS=OFF -DBUILD_GMOCK=ON \
    -DINSTALL_GTEST=ON -Dgtest_disable_pthreads=OFF -DCMAKE_CXX_STANDARD=20
  cmake --build "$WORK/b-gtest" -j "$JOBS" >&2
  cmake --install "$WORK/b-gtest" >&2
}

build_benchmark() {
  log "benchmark"
  local src
  src=$(fetch benchmark)
  cmake_build "$src" "$WORK/b-bench" -DBENCHMARK_ENABLE_TESTING=OFF \
    -DBENCHMARK_ENABLE_GTEST_TESTS=OFF -DBENCHMARK_ENABLE_WERROR=OFF \
    -DBENCHMARK_ENABLE_LTO=OFF -DBUILD_SHARED_LIBS=OFF -DGIT_VERSION=0.0.0 -DCMAKE_CXX_STANDARD=20
  cmake --build "$WORK/b-bench" -j "$JOBS" >&2
  cmake --install "$WORK/b-bench" >&2
}

build_lzma_sdk() {
  # The LZMA SDK's 7z decoder from Debian's 7zip sources: the archive
  # database, folder decoding (LZMA, LZMA2, BCJ, BCJ2 and the other branch
  # and delta filters a folder may name) and CRC-32. Nothing of the SDK's
  # encoders, file layer or multithreaded decoders is built.
  log "lzma sdk 7z decoder"
  local src obj=$WORK/lzma-sdk dst=$PREFIX/include/lzma-sdk f objs=()
  src=$(fetch 7zip)/C
  mkdir -p "$obj" "$dst"
  for f in 7zArcIn 7zBuf 7zCrc 7zCrcOpt 7zDec 7zStream Bcj2 Bra Bra86 \
           BraIA64 CpuArch Delta Lzma2Dec LzmaDec; do
    $CC_BIN -O2 -c "$src/$f.c" -o "$obj/$f.o"
    objs+=("$obj/$f.o")
  done
  $TRIPLE-ar rcs "$PREFIX/lib/liblzmasdk.a" "${objs[@]}"
  cp "$src"/*.h "$dst/"
}

install_header_only() {
  # Used by the benchmarks alone, as comparison points.
  log "header-only comparison libraries"
  cp -r /usr/include/rapidjson "$PREFIX/include/"
  cp -r /usr/include/nlohmann "$PREFIX/include/"
}

build_zlib
build_double_conversion
build_brotli
build_xz
build_abseil
build_protobuf
build_googletest
build_benchmark
build_icu
build_openssl
build_lzma_sdk
install_header_only

rm -rf "$WORK"
date -u +%FT%TZ > "$PREFIX/.complete"
log "built in $(( $(date +%s) - start )) s into $PREFIX"
echo "$PREFIX"
