# Target helpers. Every folder of the tree declares its library, its tests
# and its benchmarks through these, so that flags, include roots, the test
# runner and the import check are the same everywhere.

set(NORV_GEN_DIR "${CMAKE_BINARY_DIR}/gen")

# The layering check (tools/check_layering.py): every target declared below
# records its folder, sources and dependencies; once the whole tree is
# configured, the records go to a manifest that a build step checks.
function(_norv_record_layering kind name)
  cmake_parse_arguments(A "" "" "SOURCES;PUBLIC;PRIVATE;IMPLICIT" ${ARGN})
  file(RELATIVE_PATH folder ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set(lines "target\t${kind}\t${name}\t${folder}")
  foreach(source ${A_SOURCES})
    get_filename_component(source ${source} ABSOLUTE)
    list(APPEND lines "source\t${source}")
  endforeach()
  foreach(dep ${A_PUBLIC})
    list(APPEND lines "public\t${dep}")
  endforeach()
  foreach(dep ${A_PRIVATE})
    list(APPEND lines "private\t${dep}")
  endforeach()
  foreach(dep ${A_IMPLICIT})
    list(APPEND lines "implicit\t${dep}")
  endforeach()
  set_property(GLOBAL APPEND PROPERTY NORV_LAYERING_RECORDS ${lines})
endfunction()

# The names of the targets that DIR and its sub-folders build.
function(_norv_built_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir ${subdirs})
    _norv_built_targets(${subdir} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

function(_norv_add_layering_check)
  get_property(records GLOBAL PROPERTY NORV_LAYERING_RECORDS)
  # A target made with plain add_executable or add_library escapes the
  # check unless it records itself.
  set(recorded)
  foreach(record ${records})
    if(record MATCHES "^target\t[^\t]*\t([^\t]*)\t")
      list(APPEND recorded ${CMAKE_MATCH_1})
    endif()
  endforeach()
  _norv_built_targets(${CMAKE_SOURCE_DIR} built)
  foreach(target ${built})
    get_target_property(type ${target} TYPE)
    if(NOT type STREQUAL "UTILITY" AND NOT target IN_LIST recorded)
      message(FATAL_ERROR "${target} is not recorded for the layering "
              "check: declare it with a norv_ helper, or call "
              "_norv_record_layering after making it")
    endif()
  endforeach()
  set(sources)
  foreach(record ${records})
    if(record MATCHES "^source\t(.*)$")
      list(APPEND sources ${CMAKE_MATCH_1})
    endif()
  endforeach()
  list(JOIN records "\n" text)
  set(manifest ${CMAKE_BINARY_DIR}/layering/manifest.txt)
  # Rewritten only when it changes, so that the check reruns only then or
  # when a source changes.
  file(WRITE ${manifest}.new "${text}\n")
  configure_file(${manifest}.new ${manifest} COPYONLY)
  set(stamp ${CMAKE_BINARY_DIR}/layering/checked.stamp)
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${NORV_PYTHON} ${CMAKE_SOURCE_DIR}/tools/check_layering.py
            --root ${CMAKE_SOURCE_DIR} --manifest ${manifest} --stamp ${stamp}
            --depfile ${stamp}.d
    DEPENDS ${CMAKE_SOURCE_DIR}/tools/check_layering.py ${manifest} ${sources}
    # The headers it reads that no target lists.
    DEPFILE ${stamp}.d
    COMMENT "Checking that every target links the libraries it includes"
    VERBATIM)
  add_custom_target(norv_layering_check ALL DEPENDS ${stamp})
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR}
               CALL _norv_add_layering_check)

# Test code (test executables and the libraries only tests link: names
# ending in _test_support or _test_driver, and norv_test_main) compiles at
# -O1: optimisation and code generation are half of a test source's compile
# time, and -O1 takes about a quarter off it. Library code, benchmarks and
# mutation drivers keep the release flags. The option follows the build
# type's flags on the command line, so it wins.
function(_norv_compile_as_test_code target)
  target_compile_options(${target} PRIVATE -O1)
endfunction()

# norv_library(NAME SOURCES ... DEPS ... [PRIVATE_DEPS ...])
# A folder without sources yet is an interface library, so that dependants
# can name it today.
function(norv_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(A_SOURCES)
    add_library(${name} STATIC ${A_SOURCES})
    target_include_directories(${name} PUBLIC
                               ${CMAKE_SOURCE_DIR} ${NORV_GEN_DIR})
    target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
    _norv_record_layering(library ${name} SOURCES ${A_SOURCES}
                          PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
    if(name MATCHES "(_test_support|_test_driver)$" OR
       name STREQUAL "norv_test_main")
      _norv_compile_as_test_code(${name})
    endif()
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE
                               ${CMAKE_SOURCE_DIR} ${NORV_GEN_DIR})
    target_link_libraries(${name} INTERFACE ${A_DEPS})
    _norv_record_layering(library ${name} PUBLIC ${A_DEPS})
  endif()
endfunction()

# norv_test_seam(NAME SOURCES ... DEPS ...): a test-only stand-in for
# functions that shipped code leaves alone in a source file of their own
# (the system's answers, the built-in keys), with the setters tests use.
# NAME must end in _test_support. Its objects go into each executable that
# names it directly, ahead of every archive, so that the linker never pulls
# the shipped definitions in beside them; a library naming it links none.
function(norv_test_seam name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT name MATCHES "_test_support$")
    message(FATAL_ERROR "${name}: a test seam's name ends in _test_support")
  endif()
  add_library(${name} OBJECT ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR} ${NORV_GEN_DIR})
  target_link_libraries(${name} PUBLIC ${A_DEPS})
  _norv_record_layering(library ${name} SOURCES ${A_SOURCES} PUBLIC ${A_DEPS})
  _norv_compile_as_test_code(${name})
endfunction()

# Checks after each link that every function the binary imports is one that
# Wine's DLLs export: a missing one would only show when it is called.
function(norv_check_imports target)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${NORV_PYTHON} ${CMAKE_SOURCE_DIR}/tools/check_imports.py
            --objdump ${NORV_OBJDUMP} --wine-dlls ${NORV_WINE_DLL_DIR}
            --cache ${CMAKE_BINARY_DIR}/wine-exports
            $<TARGET_FILE:${target}>
    VERBATIM)
endfunction()

# Runs a unit-test executable under CTest through the runner's test mode:
# it passes only when it exits 0 after its last test (see
# base/test/run_all_unittests.cc), never on a crash Wine reports as exit 0.
function(norv_test_emulator target)
  set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR
    "${CMAKE_SOURCE_DIR}/tools/wine/run.sh;${CMAKE_BINARY_DIR}/tools/winrun.exe;--test")
endfunction()

# Test executables can compile their sources in batches
# (-DNORV_UNITY_BATCH_SIZE=N): each batch is one translation unit that
# includes N of the target's .cc files in their listed order, so the heavy
# common headers (gtest alone is about 7 s of a test source's 8 s) are parsed
# once per batch instead of once per file. Batching changes the order the
# tests run in (the objects' static constructors run last-linked first, a
# batch's from top to bottom), so no test may rely on what another left
# behind. A batch includes each file by its
# path from the source root, not an absolute one, so the batch's text is the
# same in every checkout and ccache shares its object between them. A source
# that must compile alone carries the SKIP_UNITY_BUILD_INCLUSION property,
# with the reason beside it. 1 compiles every source alone. The default, 8:
# the 373 test objects become 89, and compiling them takes 13 processor-
# minutes instead of 35.5 (GCC 12, ccache off); batches of 16 save no more,
# since most executables have fewer sources.
# Shipped libraries are never batched: an archive member per source is what
# decides which code and which static initialisers a program links, and the
# test seams replace whole objects.
set(NORV_UNITY_BATCH_SIZE 8 CACHE STRING
    "Sources per translation unit of a test executable; 1 compiles each alone")

function(_norv_unity_sources target out)
  set(kept)
  set(batch)
  set(batches)
  set(count 0)
  set(dir "${CMAKE_CURRENT_BINARY_DIR}/${target}_unity")
  foreach(source ${ARGN})
    get_filename_component(abs ${source} ABSOLUTE)
    get_source_file_property(skip ${source} SKIP_UNITY_BUILD_INCLUSION)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${abs})
    # Generated sources (build folder) and those outside the tree stay alone.
    string(FIND "${abs}" "${CMAKE_BINARY_DIR}/" in_build)
    if(NOT source MATCHES "\\.cc$" OR skip OR rel MATCHES "^\\.\\./" OR
       in_build EQUAL 0 OR NORV_UNITY_BATCH_SIZE LESS_EQUAL 1)
      list(APPEND kept ${source})
      continue()
    endif()
    string(APPEND batch "#include \"${rel}\"\n")
    math(EXPR count "${count} + 1")
    if(count EQUAL NORV_UNITY_BATCH_SIZE)
      list(APPEND batches "${batch}")
      set(batch)
      set(count 0)
    endif()
  endforeach()
  if(count GREATER 0)
    list(APPEND batches "${batch}")
  endif()
  set(index 0)
  foreach(text IN LISTS batches)
    # Rewritten only when it changes, so that a new configure compiles
    # nothing again.
    set(file "${dir}/${target}_${index}.cc")
    file(WRITE "${file}.new" "// Generated by NorvTargets.cmake.\n${text}")
    configure_file("${file}.new" "${file}" COPYONLY)
    list(APPEND kept "${file}")
    math(EXPR index "${index} + 1")
  endforeach()
  set(${out} ${kept} PARENT_SCOPE)
endfunction()

# norv_test(NAME SOURCES ... DEPS ... [DISPLAY] [TIMEOUT seconds]
#           [ENVIRONMENT ...] [RESOURCE_LOCK name] [COST seconds])
# One test executable per library (or per group of a big library's folders),
# one CTest entry per executable, run under Wine through the Windows-side
# runner. DISPLAY gives the run an X server. TIMEOUT (default 900 s) is what
# the whole executable may take on a loaded machine: about three times its
# time on two busy cores, at least 60 s, so that a hang fails in minutes. A
# little before it the runner prints the stacks of the test's threads and
# ends it (tools/wine/run.sh). Executables that share
# a RESOURCE_LOCK never run at the same time (they share the prefix's state,
# e.g. registry keys their tests delete). COST, the entry's time on two
# busy cores, makes CTest start it before cheaper ones when it has no
# times of its own yet (a fresh build folder): a long entry started last
# is the run's tail.
function(norv_test name)
  cmake_parse_arguments(A "DISPLAY" "TIMEOUT;RESOURCE_LOCK;COST"
                        "SOURCES;DEPS;ENVIRONMENT"
                        ${ARGN})
  _norv_unity_sources(${name} compiled ${A_SOURCES})
  add_executable(${name} ${compiled})
  target_link_libraries(${name} PRIVATE ${A_DEPS} norv_test_main)
  _norv_compile_as_test_code(${name})
  _norv_record_layering(executable ${name} SOURCES ${A_SOURCES}
                        PRIVATE ${A_DEPS} IMPLICIT norv_test_main)
  norv_check_imports(${name})
  norv_test_emulator(${name})
  add_test(NAME ${name} COMMAND ${name})
  set(env ${A_ENVIRONMENT})
  if(A_DISPLAY)
    list(APPEND env NORV_NEEDS_DISPLAY=1)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 900)
  endif()
  list(APPEND env NORV_TEST_TIMEOUT=${A_TIMEOUT})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${A_TIMEOUT}
                                          ENVIRONMENT "${env}")
  if(A_RESOURCE_LOCK)
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK ${A_RESOURCE_LOCK})
  endif()
  if(A_COST)
    set_tests_properties(${name} PROPERTIES COST ${A_COST})
  endif()
endfunction()

# norv_benchmark(NAME SOURCES ... DEPS ...): built with everything, run on
# demand only.
function(norv_benchmark name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} norv_benchmark_main
                        benchmark::benchmark)
  _norv_record_layering(executable ${name} SOURCES ${A_SOURCES}
                        PRIVATE ${A_DEPS} IMPLICIT norv_benchmark_main)
  norv_check_imports(${name})
endfunction()

# norv_mutation_driver(NAME SOURCES ... DEPS ...): a program that feeds a
# parser mutated inputs through the shared mutator; built with everything,
# run on demand only.
function(norv_mutation_driver name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} norv_mutation)
  _norv_record_layering(executable ${name} SOURCES ${A_SOURCES}
                        PRIVATE ${A_DEPS} IMPLICIT norv_mutation)
  norv_check_imports(${name})
endfunction()

# Moves a linked program's debug information into <program>.debug beside it
# and leaves a link to that file in the program, which Wine's debug help
# follows when it symbolizes a stack trace (it also looks in a .debug
# sub-folder). What ships is the lean program; the .debug file stays with
# the build for traces and for symbolizing crash reports' module offsets.
# Wine's debug help ignores the link in a program left with no symbol table
# at all, so the start-up symbols stay: every other symbol goes.
function(norv_split_debug_info target)
  set(keep)
  foreach(entry mainCRTStartup wmainCRTStartup WinMainCRTStartup
                wWinMainCRTStartup)
    list(APPEND keep --keep-symbol=${entry})
  endforeach()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${NORV_OBJCOPY} --only-keep-debug $<TARGET_FILE:${target}>
            $<TARGET_FILE:${target}>.debug
    COMMAND ${NORV_OBJCOPY} --strip-all ${keep}
            --add-gnu-debuglink=$<TARGET_FILE:${target}>.debug
            $<TARGET_FILE:${target}>
    VERBATIM)
endfunction()

# norv_program(NAME SOURCES ... DEPS ... DESCRIPTION text)
# A shipped Windows GUI program with its version resource.
function(norv_program name)
  cmake_parse_arguments(A "" "DESCRIPTION" "SOURCES;DEPS" ${ARGN})
  set(NORV_PROGRAM_NAME ${name})
  set(NORV_PROGRAM_DESCRIPTION "${A_DESCRIPTION}")
  set(rc "${CMAKE_CURRENT_BINARY_DIR}/${name}_version.rc")
  configure_file(${CMAKE_SOURCE_DIR}/tools/cmake/version.rc.in ${rc} @ONLY)
  add_executable(${name} WIN32 ${A_SOURCES} ${rc})
  # The entry is wWinMain.
  target_link_options(${name} PRIVATE -municode)
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  _norv_record_layering(program ${name} SOURCES ${A_SOURCES}
                        PRIVATE ${A_DEPS})
  norv_split_debug_info(${name})
  norv_check_imports(${name})
endfunction()

# norv_idl(TARGET IDL): header, interface ids and type library from widl,
# added to TARGET's sources and include path.
function(norv_idl target idl)
  get_filename_component(base ${idl} NAME_WE)
  get_filename_component(abs ${idl} ABSOLUTE)
  get_filename_component(dir ${abs} DIRECTORY)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${dir})
  file(RELATIVE_PATH idl_rel ${CMAKE_SOURCE_DIR} ${abs})
  set(out "${NORV_GEN_DIR}/${rel}")
  file(MAKE_DIRECTORY ${out})
  # widl writes the path it was given into each file's first line: given
  # from the source root, the files, and so ccache's entries for every
  # source that includes them, are the same in every checkout.
  add_custom_command(
    OUTPUT ${out}/${base}.h ${out}/${base}_i.c ${out}/${base}.tlb
    COMMAND ${NORV_WIDL} -m64 -I${NORV_WINE_IDL_DIR} -I${CMAKE_SOURCE_DIR}
            -L${NORV_WINE_DLL_DIR} -h -o ${out}/${base}.h ${idl_rel}
    COMMAND ${NORV_WIDL} -m64 -I${NORV_WINE_IDL_DIR} -I${CMAKE_SOURCE_DIR}
            -L${NORV_WINE_DLL_DIR} -u -o ${out}/${base}_i.c ${idl_rel}
    COMMAND ${NORV_WIDL} -m64 -I${NORV_WINE_IDL_DIR} -I${CMAKE_SOURCE_DIR}
            -L${NORV_WINE_DLL_DIR} -t -o ${out}/${base}.tlb ${idl_rel}
    DEPENDS ${abs}
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
    VERBATIM)
  # The type library is listed so that it is built; a resource script that
  # embeds it names it relative to the generated folder.
  target_sources(${target} PRIVATE ${out}/${base}.h ${out}/${base}_i.c
                                   ${out}/${base}.tlb)
endfunction()

# norv_proto(TARGET PROTO...): lite-runtime C++ from the host protoc; a
# generated header is included by its path from the source root.
function(norv_proto target)
  foreach(proto ${ARGN})
    get_filename_component(base ${proto} NAME_WE)
    get_filename_component(abs ${proto} ABSOLUTE)
    get_filename_component(dir ${abs} DIRECTORY)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${dir})
    set(out "${NORV_GEN_DIR}/${rel}")
    file(MAKE_DIRECTORY ${out})
    add_custom_command(
      OUTPUT ${out}/${base}.pb.h ${out}/${base}.pb.cc
      COMMAND ${NORV_PROTOC} --proto_path=${dir} --cpp_out=lite:${out} ${abs}
      DEPENDS ${abs}
      VERBATIM)
    target_sources(${target} PRIVATE ${out}/${base}.pb.cc)
  endforeach()
  target_link_libraries(${target} PUBLIC norv_dep::protobuf_lite)
endfunction()

# norv_ipcdef(TARGET DESCRIPTION...): the payload writers, readers,
# validators and tables of the message interfaces a .ipcdef file describes
# (tools/ipcdef/ipcdef_gen.py), added to TARGET; the header is included as
# "<folder>/<name>.ipcdef.h".
function(norv_ipcdef target)
  foreach(def ${ARGN})
    get_filename_component(base ${def} NAME_WE)
    get_filename_component(abs ${def} ABSOLUTE)
    get_filename_component(dir ${abs} DIRECTORY)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${dir})
    set(out "${NORV_GEN_DIR}/${rel}")
    file(MAKE_DIRECTORY ${out})
    set(gen ${CMAKE_SOURCE_DIR}/tools/ipcdef/ipcdef_gen.py)
    add_custom_command(
      OUTPUT ${out}/${base}.ipcdef.h ${out}/${base}.ipcdef.cc
      COMMAND ${NORV_PYTHON} ${gen} ${abs} --header ${rel}/${base}.ipcdef.h
              --out-h ${out}/${base}.ipcdef.h
              --out-cc ${out}/${base}.ipcdef.cc
      DEPENDS ${abs} ${gen}
      VERBATIM)
    target_sources(${target} PRIVATE ${out}/${base}.ipcdef.h
                                     ${out}/${base}.ipcdef.cc)
  endforeach()
endfunction()
