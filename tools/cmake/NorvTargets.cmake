# Target helpers. Every folder of the tree declares its library, its tests
# and its benchmarks through these, so that flags, include roots, the test
# runner and the import check are the same everywhere.

set(NORV_GEN_DIR "${CMAKE_BINARY_DIR}/gen")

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
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE
                               ${CMAKE_SOURCE_DIR} ${NORV_GEN_DIR})
    target_link_libraries(${name} INTERFACE ${A_DEPS})
  endif()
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

# norv_test(NAME SOURCES ... DEPS ... [DISPLAY] [ENVIRONMENT ...])
# One test executable per library, one CTest entry per executable, run under
# Wine through the Windows-side runner. DISPLAY gives the run an X server.
function(norv_test name)
  cmake_parse_arguments(A "DISPLAY" "" "SOURCES;DEPS;ENVIRONMENT" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} norv_test_main)
  norv_check_imports(${name})
  add_test(NAME ${name} COMMAND ${name})
  set(env ${A_ENVIRONMENT})
  if(A_DISPLAY)
    list(APPEND env NORV_NEEDS_DISPLAY=1)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT 900 ENVIRONMENT "${env}")
endfunction()

# norv_benchmark(NAME SOURCES ... DEPS ...): built with everything, run on
# demand only.
function(norv_benchmark name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark_main)
  norv_check_imports(${name})
endfunction()

# norv_mutation_driver(NAME SOURCES ... DEPS ...): a program that feeds a
# parser mutated inputs through the shared mutator; built with everything,
# run on demand only.
function(norv_mutation_driver name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} norv_mutation)
  norv_check_imports(${name})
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
  norv_check_imports(${name})
endfunction()

# norv_idl(TARGET IDL): header, interface ids and type library from widl,
# added to TARGET's sources and include path.
function(norv_idl target idl)
  get_filename_component(base ${idl} NAME_WE)
  get_filename_component(abs ${idl} ABSOLUTE)
  get_filename_component(dir ${abs} DIRECTORY)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${dir})
  set(out "${NORV_GEN_DIR}/${rel}")
  file(MAKE_DIRECTORY ${out})
  add_custom_command(
    OUTPUT ${out}/${base}.h ${out}/${base}_i.c ${out}/${base}.tlb
    COMMAND ${NORV_WIDL} -m64 -I${NORV_WINE_IDL_DIR} -I${CMAKE_SOURCE_DIR}
            -L${NORV_WINE_DLL_DIR} -h -o ${out}/${base}.h ${abs}
    COMMAND ${NORV_WIDL} -m64 -I${NORV_WINE_IDL_DIR} -I${CMAKE_SOURCE_DIR}
            -L${NORV_WINE_DLL_DIR} -u -o ${out}/${base}_i.c ${abs}
    COMMAND ${NORV_WIDL} -m64 -I${NORV_WINE_IDL_DIR} -I${CMAKE_SOURCE_DIR}
            -L${NORV_WINE_DLL_DIR} -t -o ${out}/${base}.tlb ${abs}
    DEPENDS ${abs}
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
