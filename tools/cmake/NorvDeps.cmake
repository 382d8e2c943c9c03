# Imported targets over the static libraries that tools/deps.sh builds into
# NORV_DEPS_PREFIX. Every consumer names the targets it uses.

if(NOT NORV_DEPS_PREFIX)
  message(FATAL_ERROR "NORV_DEPS_PREFIX is not set: run tools/deps.sh")
endif()
set(_p "${NORV_DEPS_PREFIX}")

function(_norv_import name lib)
  cmake_parse_arguments(A "" "" "INCLUDES;DEFINES;LINK" ${ARGN})
  if(NOT EXISTS "${_p}/lib/${lib}")
    message(FATAL_ERROR "${_p}/lib/${lib} is missing: rebuild the dependencies")
  endif()
  add_library(${name} STATIC IMPORTED GLOBAL)
  set_target_properties(${name} PROPERTIES IMPORTED_LOCATION "${_p}/lib/${lib}")
  if(NOT A_INCLUDES)
    set(A_INCLUDES "${_p}/include")
  endif()
  # Imported targets' headers are system headers: their warnings are not
  # ours to fix.
  set_property(TARGET ${name} PROPERTY INTERFACE_INCLUDE_DIRECTORIES
               ${A_INCLUDES})
  if(A_DEFINES)
    set_property(TARGET ${name} PROPERTY INTERFACE_COMPILE_DEFINITIONS
                 ${A_DEFINES})
  endif()
  if(A_LINK)
    set_property(TARGET ${name} PROPERTY INTERFACE_LINK_LIBRARIES ${A_LINK})
  endif()
endfunction()

_norv_import(norv_dep::zlib libz.a)
_norv_import(norv_dep::minizip libminizip.a
             INCLUDES "${_p}/include" "${_p}/include/minizip"
             LINK norv_dep::zlib)
_norv_import(norv_dep::crypto libcrypto.a LINK ws2_32 gdi32 crypt32 bcrypt)
_norv_import(norv_dep::protobuf_lite libprotobuf-lite.a)
# ICU's full data library is only the input of norv_icu_data
# (tools/icu_data/), which the programs link instead.
_norv_import(norv_dep::icudata libsicudt.a DEFINES U_STATIC_IMPLEMENTATION)
_norv_import(norv_dep::icuuc libsicuuc.a DEFINES U_STATIC_IMPLEMENTATION
             LINK norv_icu_data advapi32)
_norv_import(norv_dep::icui18n libsicuin.a DEFINES U_STATIC_IMPLEMENTATION
             LINK norv_dep::icuuc)
_norv_import(norv_dep::brotlicommon libbrotlicommon-static.a)
_norv_import(norv_dep::brotlidec libbrotlidec-static.a
             LINK norv_dep::brotlicommon)
_norv_import(norv_dep::brotlienc libbrotlienc-static.a
             LINK norv_dep::brotlicommon)
_norv_import(norv_dep::xz liblzma.a DEFINES LZMA_API_STATIC)
_norv_import(norv_dep::lzma_sdk liblzmasdk.a
             INCLUDES "${_p}/include/lzma-sdk")
_norv_import(norv_dep::double_conversion libdouble-conversion.a)

# Abseil, GoogleTest and Google Benchmark install CMake packages of their own.
set(absl_DIR "${_p}/lib/cmake/absl")
find_package(absl CONFIG REQUIRED)
set(GTest_DIR "${_p}/lib/cmake/GTest")
find_package(GTest CONFIG REQUIRED)
set(benchmark_DIR "${_p}/lib/cmake/benchmark")
find_package(benchmark CONFIG REQUIRED)

# Header-only; the benchmarks use them as comparison points and nothing else.
add_library(norv_dep::json_comparison INTERFACE IMPORTED GLOBAL)
set_property(TARGET norv_dep::json_comparison PROPERTY
             INTERFACE_INCLUDE_DIRECTORIES "${_p}/include")
