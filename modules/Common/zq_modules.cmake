# The build of the loadable modules of the database and the stores, and of
# the store tests, written once. Included by each of their CMakeLists.txt.
include_guard(GLOBAL)

# zq_loaded_module(<target> SOURCES <source>... LIBS <library>...)
# A module the engine loads: the sources with the module's own trace
# objects, linked with the libraries, named without a lib prefix; its
# tests/ and fuzz/ folders where they exist and are built (ZQ_BUILD_TESTS,
# ZQ_BUILD_FUZZ).
function(zq_loaded_module target)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${target} MODULE ${ARG_SOURCES} $<TARGET_OBJECTS:zq_trace>)
  target_link_libraries(${target} PRIVATE ${ARG_LIBS})
  set_target_properties(${target} PROPERTIES PREFIX "")
  foreach(folder tests fuzz)
    string(TOUPPER ${folder} kind)
    if(ZQ_BUILD_${kind} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/CMakeLists.txt)
      add_subdirectory(${folder})
    endif()
  endforeach()
endfunction()

# zq_store_module(<name> <source>...)
# The store module zq_<name>_mod: the sources on the store module pattern.
function(zq_store_module name)
  zq_loaded_module(zq_${name}_mod SOURCES ${ARGN} LIBS zq_store_pattern zq_engine ${ZQ_EXTERNAL_LIBS})
endfunction()

# zq_store_tests(<name> MODULES <module>... [SOURCES extra...] [LIBS extra...])
# The store test program <name>_store_test (zq_tests), which loads the
# named modules (user, file, sqlite, ...) through the engine library as the
# host does: each is built before it, and its file is handed to it as
# ZQ_<MODULE>_MODULE. The shared store-test header (store_engine.h) is on
# its include path.
function(zq_store_tests name)
  cmake_parse_arguments(ARG "" "" "MODULES;SOURCES;LIBS" ${ARGN})
  set(exe ${name}_store_test)
  zq_tests(${name}_store SOURCES ${ARG_SOURCES} LIBS zq_engine ${ARG_LIBS})
  target_include_directories(${exe} PRIVATE ${CMAKE_SOURCE_DIR}/modules/User/DB/tests)
  foreach(m ${ARG_MODULES})
    string(TOUPPER ${m} upper)
    add_dependencies(${exe} zq_${m}_mod)
    target_compile_definitions(${exe} PRIVATE ZQ_${upper}_MODULE="$<TARGET_FILE:zq_${m}_mod>")
  endforeach()
endfunction()
