# Build helpers shared by every component.
#
# A component is an OBJECT library named zq_<name> built from the *.c/*.cpp
# files of its directory. Engine components are collected into the shared
# library libzq_engine.so; the trace component is linked into every
# deliverable on its own (hidden), so each keeps its own trace state.
#
# Include paths: no directory is on a global include path. Each component
# declares its public include directory (the headers others may include),
# its private ones (its sources' own headers) and any shared ones (headers
# the engine's own components share but do not export); a component sees
# the public and shared directories of the foundation and of the components
# it USES. The engine library hands on only the public directories of its
# parts, so a module, which links the engine library, never sees an
# engine-internal header.

# sd-bus (libsystemd): the engine's source of power events.
find_package(PkgConfig REQUIRED)
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
set(ZQ_EXTERNAL_LIBS EXPAT::EXPAT OpenSSL::SSL OpenSSL::Crypto PkgConfig::SYSTEMD Threads::Threads ${CMAKE_DL_LIBS})

# The foundation: what every component builds on, and what nearly every
# test links.
set(ZQ_FOUNDATION trace base iconv regexp)

# The system's shared definitions (zq_defs.h): the lowest layer, included
# downward by every component, module and program.
add_library(zq_defs INTERFACE)
target_include_directories(zq_defs INTERFACE ${CMAKE_SOURCE_DIR}/include)

# The public and shared include directories of the named components (names
# without the zq_ prefix), as generator expressions.
function(zq_used_dirs out)
  set(dirs)
  foreach(c ${ARGN})
    list(APPEND dirs $<TARGET_PROPERTY:zq_${c},ZQ_PUBLIC_INCLUDE> $<TARGET_PROPERTY:zq_${c},ZQ_SHARED_INCLUDE>)
  endforeach()
  set(${out} ${dirs} PARENT_SCOPE)
endfunction()

# zq_subdirs([dir...])
# The named subdirectories of the calling directory (default: tests and
# fuzz), each when the build has it (ZQ_BUILD_<DIR>: ZQ_BUILD_TESTS,
# ZQ_BUILD_FUZZ, ZQ_BUILD_BENCH) and it has a CMakeLists.txt. The
# subdirectories see the caller's variables.
function(zq_subdirs)
  set(dirs ${ARGN})
  if(NOT dirs)
    set(dirs tests fuzz)
  endif()
  foreach(dir ${dirs})
    string(TOUPPER ${dir} option)
    if(ZQ_BUILD_${option} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()

# zq_module(<target> SOURCES src... [LIBS lib...] [INCLUDES dir...])
# A plug-in module <target>.so (no "lib" prefix: the host loads
# zq_*_mod.so) from the sources and trace objects of its own, linked with
# the libraries, the engine library and the external libraries; INCLUDES
# are private include directories. The module's tests/ and fuzz/ follow
# with zq_subdirs().
function(zq_module target)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;INCLUDES" ${ARGN})
  add_library(${target} MODULE ${ARG_SOURCES} $<TARGET_OBJECTS:zq_trace>)
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} zq_engine ${ZQ_EXTERNAL_LIBS})
  if(ARG_INCLUDES)
    target_include_directories(${target} PRIVATE ${ARG_INCLUDES})
  endif()
  set_target_properties(${target} PROPERTIES PREFIX "")
endfunction()

# zq_module_core(<target> SOURCES src...)
# The core of a module as a static library of its own (position-independent,
# for the module), so that tests link its parts as the module does. Others
# include its headers from its directory; it sees the trace headers and
# hands on the engine library's public ones and the external libraries.
# zq_account_module(<name> OBJECTS <object library> [SOURCES extra...])
# The module zq_<name>_mod of an account module (instant messaging, SMS
# notification; their scheduling core is modules/Common/zq_account_sched.h):
# its object library and the extra sources. The objects go into the
# engine's runtime tests too, whose machine-table test checks the module's
# account machines beside the others.
function(zq_account_module name)
  cmake_parse_arguments(ARG "" "OBJECTS" "SOURCES" ${ARGN})
  set(objects $<TARGET_OBJECTS:${ARG_OBJECTS}>)
  set(common ${CMAKE_SOURCE_DIR}/modules/Common)
  target_include_directories(${ARG_OBJECTS} PRIVATE ${common})
  if(TARGET engine_runtime_test)
    target_sources(engine_runtime_test PRIVATE ${objects})
    target_include_directories(engine_runtime_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${common})
  endif()
  zq_module(zq_${name}_mod SOURCES ${ARG_SOURCES} ${objects}
            INCLUDES ${common} $<TARGET_PROPERTY:zq_trace,INCLUDE_DIRECTORIES>)
endfunction()

function(zq_module_core target)
  cmake_parse_arguments(ARG "" "" "SOURCES" ${ARGN})
  add_library(${target} STATIC ${ARG_SOURCES})
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}
                             PRIVATE $<TARGET_PROPERTY:zq_trace,INCLUDE_DIRECTORIES>)
  target_link_libraries(${target} PUBLIC ${ZQ_EXTERNAL_LIBS})
  target_include_directories(${target} PUBLIC $<TARGET_PROPERTY:zq_engine,INTERFACE_INCLUDE_DIRECTORIES>)
endfunction()

# zq_component(<name> [ENGINE] [PUBLIC_DIR dir] [PRIVATE_DIRS dir...]
#              [SHARED_DIRS dir...] [USES component...] [LIBS extra...])
# PUBLIC_DIR (default: the component's directory) holds the headers others
# include; PRIVATE_DIRS are seen only by the component and its tests;
# SHARED_DIRS also by the components that use it, never by a module.
function(zq_component name)
  cmake_parse_arguments(ARG "ENGINE" "PUBLIC_DIR" "PRIVATE_DIRS;SHARED_DIRS;USES;LIBS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.c ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT srcs)
    # An empty component still needs a target so that others can name it.
    set(srcs ${CMAKE_SOURCE_DIR}/cmake/empty.c)
  endif()
  add_library(zq_${name} OBJECT ${srcs})
  target_compile_definitions(zq_${name} PRIVATE ZQ_BUILDING_ENGINE=1)
  if(NOT ARG_PUBLIC_DIR)
    set(ARG_PUBLIC_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  get_filename_component(pub ${ARG_PUBLIC_DIR} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  foreach(kind PRIVATE SHARED)
    set(${kind})
    foreach(d ${ARG_${kind}_DIRS})
      get_filename_component(d ${d} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
      list(APPEND ${kind} ${d})
    endforeach()
  endforeach()
  set_property(TARGET zq_${name} PROPERTY ZQ_PUBLIC_INCLUDE ${pub})
  set_property(TARGET zq_${name} PROPERTY ZQ_SHARED_INCLUDE ${SHARED})
  set(uses ${ZQ_FOUNDATION} ${ARG_USES})
  list(REMOVE_ITEM uses ${name})
  zq_used_dirs(usedDirs ${uses})
  target_include_directories(zq_${name} PUBLIC ${pub} PRIVATE ${PRIVATE} ${SHARED} ${usedDirs})
  target_link_libraries(zq_${name} PUBLIC zq_defs)
  if(ARG_LIBS)
    target_link_libraries(zq_${name} PUBLIC ${ARG_LIBS})
  endif()
  if(ARG_ENGINE)
    set_property(GLOBAL APPEND PROPERTY ZQ_ENGINE_PARTS zq_${name})
  endif()
  # The component's tests and fuzz targets see what the component sees.
  set(ZQ_COMPONENT ${name})
  zq_subdirs()
endfunction()

# The include directories of a program built from the objects of the named
# components: everything those components see, and what the component whose
# tests/ or fuzz/ directory builds it sees.
function(zq_component_includes target)
  set(comps ${ARGN} ${ZQ_COMPONENT})
  list(REMOVE_DUPLICATES comps)
  foreach(c ${comps})
    target_include_directories(${target} PRIVATE $<TARGET_PROPERTY:zq_${c},INCLUDE_DIRECTORIES>)
  endforeach()
  target_link_libraries(${target} PRIVATE zq_defs)
endfunction()

# The object files of the named components (names without the zq_ prefix).
function(zq_objects out)
  set(objs)
  foreach(c ${ARGN})
    list(APPEND objs $<TARGET_OBJECTS:zq_${c}>)
  endforeach()
  set(${out} ${objs} PARENT_SCOPE)
endfunction()

# zq_tests(<prefix> [COMPONENTS c1 c2 ...] [SOURCES extra...] [LIBS extra...]
#          [MODULES m...] [INCLUDES dir...] [EXCLUDE file...] [ENV var=value...] [SHARDS n])
# The test program <prefix>_test of the calling directory: every
# tests/test_*.cpp file there but the excluded ones (files added later join
# by themselves), with the extra sources, linked with the objects of the
# named components, the libraries and GoogleTest; MODULES and INCLUDES as
# zq_test_program says. Registered with CTest as
# zq_test_program says, in one shard per four files (at most eight) unless
# SHARDS is given.
function(zq_tests prefix)
  cmake_parse_arguments(ARG "" "SHARDS" "COMPONENTS;SOURCES;LIBS;MODULES;INCLUDES;EXCLUDE;ENV" ${ARGN})
  file(GLOB found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/test_*.cpp)
  set(tests)
  foreach(t ${found})
    get_filename_component(fname ${t} NAME)
    if(NOT fname IN_LIST ARG_EXCLUDE)
      list(APPEND tests ${t})
    endif()
  endforeach()
  if(NOT tests)
    message(FATAL_ERROR "zq_tests(${prefix}): no test_*.cpp file in ${CMAKE_CURRENT_SOURCE_DIR}")
  endif()
  set(shards ${ARG_SHARDS})
  if(NOT shards)
    list(LENGTH tests n)
    math(EXPR shards "(${n} + 3) / 4")
    if(shards GREATER 8)
      set(shards 8)
    endif()
  endif()
  zq_test_program(${prefix}_test SOURCES ${tests} ${ARG_SOURCES} COMPONENTS ${ARG_COMPONENTS}
                  LIBS ${ARG_LIBS} MODULES ${ARG_MODULES} INCLUDES ${ARG_INCLUDES} ENV ${ARG_ENV}
                  SHARDS ${shards})
endfunction()

# zq_target_modules(<target> m...)
# Each plug-in module zq_<m>_mod is built before the target (a test
# program or a bench), which finds it at ZQ_<M>_MODULE (m in capitals).
function(zq_target_modules target)
  foreach(m ${ARGN})
    string(TOUPPER ${m} name)
    add_dependencies(${target} zq_${m}_mod)
    target_compile_definitions(${target} PRIVATE ZQ_${name}_MODULE="$<TARGET_FILE:zq_${m}_mod>")
  endforeach()
endfunction()

# How long CTest lets one test program (or shard) run before it counts as
# hung. A shard that takes a minute on an idle machine takes five to ten on
# two cores shared with other work (scripts/test_loaded.sh), so the bound
# is far above a normal run's time and only catches hangs.
set(ZQ_TEST_TIMEOUT 1500 CACHE STRING "CTest timeout of each test program or shard, in seconds")

# zq_test_program(<exe> SOURCES ... [COMPONENTS ...] [LIBS ...] [MODULES m...] [INCLUDES dir...]
#                 [ENV var=value...] [SHARDS n])
# A test program, registered with CTest to run in a directory of its own:
# with SHARDS n > 1 as n tests <exe>.<i>, each running the i-th of n equal
# shares of the program's tests (GoogleTest's sharding) in a directory of
# its own, so that CTest runs the shares side by side. The program's main
# (tests/support/zq_test_main.cpp) runs each test in a fresh subdirectory.
# MODULES as zq_target_modules says; INCLUDES are private include
# directories (other tests' helpers).
function(zq_test_program exe)
  cmake_parse_arguments(ARG "" "SHARDS" "SOURCES;COMPONENTS;LIBS;MODULES;INCLUDES;ENV" ${ARGN})
  zq_objects(objs ${ARG_COMPONENTS})
  add_executable(${exe} ${ARG_SOURCES} ${objs})
  zq_component_includes(${exe} ${ARG_COMPONENTS})
  set_target_properties(${exe} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${exe} PRIVATE zq_test_main GTest::gtest GTest::gmock
                        ${ARG_LIBS} ${ZQ_EXTERNAL_LIBS})
  target_compile_definitions(${exe} PRIVATE ZQ_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/data")
  # GoogleTest's headers are most of a test file's compile time: every
  # test program reads them precompiled, once for the whole build.
  target_precompile_headers(${exe} REUSE_FROM zq_test_main)
  zq_target_modules(${exe} ${ARG_MODULES})
  if(ARG_INCLUDES)
    target_include_directories(${exe} PRIVATE ${ARG_INCLUDES})
  endif()
  set(workdir ${CMAKE_CURRENT_BINARY_DIR}/${exe}.run)
  if(NOT ARG_SHARDS OR ARG_SHARDS LESS 2)
    file(MAKE_DIRECTORY ${workdir})
    add_test(NAME ${exe} COMMAND ${exe} WORKING_DIRECTORY ${workdir})
    set_tests_properties(${exe} PROPERTIES ENVIRONMENT "TZ=UTC;${ARG_ENV}" TIMEOUT ${ZQ_TEST_TIMEOUT})
    return()
  endif()
  math(EXPR last "${ARG_SHARDS} - 1")
  foreach(i RANGE ${last})
    file(MAKE_DIRECTORY ${workdir}/${i})
    add_test(NAME ${exe}.${i} COMMAND ${exe} WORKING_DIRECTORY ${workdir}/${i})
    set_tests_properties(${exe}.${i} PROPERTIES TIMEOUT ${ZQ_TEST_TIMEOUT} ENVIRONMENT
                         "TZ=UTC;GTEST_TOTAL_SHARDS=${ARG_SHARDS};GTEST_SHARD_INDEX=${i};${ARG_ENV}")
  endforeach()
endfunction()

# The words, each in single quotes, for a shell array.
function(zq_shell_words out)
  set(text "")
  foreach(w ${ARGN})
    string(APPEND text " '${w}'")
  endforeach()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# zq_fuzz_target(<name> COMPONENTS c1 c2 ... [SOURCES extra...] [LIBS extra...]
#                 [SEEDS path...] [SEED_PREFIXES hex...] [DICT file] [OPTIONS -flag=value...])
# A libFuzzer program fuzz_<name> from fuzz_<name>.cpp of the calling
# directory and the extra sources, linked with the objects of the named
# components and the extra libraries, and its entry
# for scripts/fuzz.sh, which runs it from its seeds with the dictionary and
# the libFuzzer options given. SEEDS are files, glob patterns or directories
# (every file in them), relative to the calling directory; with
# SEED_PREFIXES each seed is used once behind each of the given bytes (two
# hexadecimal digits each).
function(zq_fuzz_target name)
  cmake_parse_arguments(ARG "" "DICT" "COMPONENTS;SOURCES;LIBS;SEEDS;SEED_PREFIXES;OPTIONS" ${ARGN})
  zq_objects(objs ${ARG_COMPONENTS})
  set(exe fuzz_${name})
  add_executable(${exe} ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_${name}.cpp ${objs} ${ARG_SOURCES})
  zq_component_includes(${exe} ${ARG_COMPONENTS})
  # Helpers every target may use (fuzz_lines.h: input cut as the line reader cuts it).
  target_include_directories(${exe} PRIVATE ${CMAKE_SOURCE_DIR}/Base/fuzz)
  target_compile_definitions(${exe} PRIVATE ZQ_BUILDING_ENGINE=1)
  target_link_options(${exe} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${exe} PRIVATE ${ZQ_EXTERNAL_LIBS} ${ARG_LIBS})
  set_target_properties(${exe} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  add_dependencies(zq_fuzz ${exe})

  set(seeds)
  foreach(s ${ARG_SEEDS})
    get_filename_component(s ${s} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    if(IS_DIRECTORY ${s})
      set(s ${s}/*)
    endif()
    file(GLOB found CONFIGURE_DEPENDS ${s})
    if(NOT found)
      message(FATAL_ERROR "fuzz target ${name}: no seed at ${s}")
    endif()
    list(APPEND seeds ${found})
  endforeach()
  set(dict "")
  if(ARG_DICT)
    get_filename_component(dict ${ARG_DICT} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  # Read by scripts/fuzz.sh as shell assignments.
  zq_shell_words(seedText ${seeds})
  zq_shell_words(prefixText ${ARG_SEED_PREFIXES})
  zq_shell_words(optionText ${ARG_OPTIONS})
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzz/${name}.target CONTENT
"name='${name}'
exe='$<TARGET_FILE:${exe}>'
seeds=(${seedText})
prefixes=(${prefixText})
dict='${dict}'
options=(${optionText})
")
endfunction()

# The engine library: every component marked ENGINE plus the trace objects.
function(zq_engine_library)
  get_property(parts GLOBAL PROPERTY ZQ_ENGINE_PARTS)
  zq_objects(objs trace)
  foreach(p ${parts})
    list(APPEND objs $<TARGET_OBJECTS:${p}>)
  endforeach()
  add_library(zq_engine SHARED ${objs})
  target_link_libraries(zq_engine PRIVATE ${ZQ_EXTERNAL_LIBS} PUBLIC zq_defs)
  # What a module or program linking the engine may include: the public
  # headers of the engine's parts and of the trace component.
  set(dirs $<TARGET_PROPERTY:zq_trace,ZQ_PUBLIC_INCLUDE>)
  foreach(p ${parts})
    list(APPEND dirs $<TARGET_PROPERTY:${p},ZQ_PUBLIC_INCLUDE>)
  endforeach()
  target_include_directories(zq_engine INTERFACE ${dirs})
  target_link_options(zq_engine PRIVATE -Wl,--no-undefined
                     -Wl,--version-script=${CMAKE_SOURCE_DIR}/cmake/zq_engine.map)
  set_property(TARGET zq_engine APPEND PROPERTY LINK_DEPENDS ${CMAKE_SOURCE_DIR}/cmake/zq_engine.map)
endfunction()

# The engine core with the libraries it starts: what engine tests link.
set(ZQ_ENGINE_CORE ${ZQ_FOUNDATION} config lang prefix random mime platform runtime model top)
