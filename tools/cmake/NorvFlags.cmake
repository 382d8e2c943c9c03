# Compiler and linker settings shared by every target of the tree.

set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_C_STANDARD 11)

if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE Release CACHE STRING "" FORCE)
endif()

add_compile_definitions(
  UNICODE _UNICODE
  # Windows 10.
  WINVER=0x0A00 _WIN32_WINNT=0x0A00 NTDDI_VERSION=0x0A000000
  NOMINMAX)

# Source paths in __FILE__ read "../../base/..." on every machine, so the
# log and location code can drop the first six characters. The compiler sees
# them absolute, or relative to the build folder when ccache rewrites them to
# share its cache between checkouts: map both forms.
file(RELATIVE_PATH _norv_root_from_build "${CMAKE_BINARY_DIR}"
     "${CMAKE_SOURCE_DIR}")
string(REGEX REPLACE "/+$" "" _norv_root_from_build "${_norv_root_from_build}")
add_compile_options(
  -Wall -Wextra -Werror
  # Wine's debug help library reads DWARF 4 only. Level 1 keeps what a
  # stack trace needs (functions and line tables) and drops types and
  # locals, which cost about a sixth of every object's compile time.
  -gdwarf-4 -g1
  "-fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=../../"
  "-fmacro-prefix-map=${_norv_root_from_build}/=../../")

# The updater's and the enterprise companion's sources read
# "../../quiren/<folder>/..." instead, the paths their default verbose levels
# name (updater/constants.h). Called first in the folder's CMakeLists.txt;
# the later of two matching maps wins.
function(norv_quiren_source_paths)
  file(RELATIVE_PATH _folder "${CMAKE_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
  add_compile_options(
    "-fmacro-prefix-map=${CMAKE_SOURCE_DIR}/${_folder}/=../../quiren/${_folder}/"
    "-fmacro-prefix-map=${_norv_root_from_build}/${_folder}/=../../quiren/${_folder}/")
endfunction()

# Each program runs alone: no run-time DLLs beside it.
add_link_options(-static -static-libgcc -static-libstdc++)
# The linker drops the sections nothing references. lld collects only
# COMDAT sections on this target (inline functions, templates, most of the
# C++ library's locale instances: 0.5 MB of updater.exe); GCC's per-function
# sections are not COMDAT here, so -ffunction-sections would gain nothing.
add_link_options(-Wl,--gc-sections)
# Sections aligned in the file as in memory: Wine then maps a program's
# image from its file, shared between processes, rather than read the
# whole image into private memory in each (11 MB of updater.exe's working
# set in every process, for 29 KB more file).
add_link_options(-Wl,--file-alignment=4096)

# Links go through LLVM's lld, which takes mingw objects and links a test
# executable several times faster than GNU ld, most of whose time goes into
# copying debug information. Debian's mingw GCC always runs its own GNU ld
# (it ignores -fuse-ld=lld), so a GCC specs file names lld as the linker; lld
# then reads GCC's GNU-style arguments as a mingw link.
find_program(NORV_LLD NAMES ld.lld REQUIRED)
set(_norv_lld_specs "${CMAKE_BINARY_DIR}/lld.specs")
file(WRITE "${_norv_lld_specs}.new" "*linker:\n${NORV_LLD}\n\n")
configure_file("${_norv_lld_specs}.new" "${_norv_lld_specs}" COPYONLY)
add_link_options("-specs=${_norv_lld_specs}" -fno-use-linker-plugin)

# widl and windres run on the host.
find_program(NORV_WIDL NAMES widl REQUIRED)
find_program(NORV_PROTOC NAMES protoc REQUIRED)
set(NORV_WINE_IDL_DIR /usr/include/wine/wine/windows)
set(NORV_WINE_DLL_DIR /usr/lib/x86_64-linux-gnu/wine/x86_64-windows)
find_program(NORV_OBJDUMP NAMES x86_64-w64-mingw32-objdump REQUIRED)
find_program(NORV_OBJCOPY NAMES x86_64-w64-mingw32-objcopy REQUIRED)
find_program(NORV_PYTHON NAMES python3 REQUIRED)

find_program(NORV_CCACHE ccache)
if(NORV_CCACHE)
  set(CMAKE_C_COMPILER_LAUNCHER ${NORV_CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${NORV_CCACHE})
endif()
