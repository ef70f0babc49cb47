# Build helpers shared by every component.
#
# A component is an OBJECT library named zq_<name> built from the *.c/*.cpp
# files of its directory. Engine components are collected into the shared
# library libzq_engine.so; the trace component is linked into every
# deliverable on its own (hidden), so each keeps its own trace state.

set(ZQ_EXTERNAL_LIBS EXPAT::EXPAT OpenSSL::SSL OpenSSL::Crypto Threads::Threads ${CMAKE_DL_LIBS})

# zq_component(<name> [ENGINE] [LIBS extra...])
function(zq_component name)
  cmake_parse_arguments(ARG "ENGINE" "" "LIBS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.c ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT srcs)
    # An empty component still needs a target so that others can name it.
    set(srcs ${CMAKE_SOURCE_DIR}/cmake/empty.c)
  endif()
  add_library(zq_${name} OBJECT ${srcs})
  target_compile_definitions(zq_${name} PRIVATE ZQ_BUILDING_ENGINE=1)
  if(ARG_LIBS)
    target_link_libraries(zq_${name} PUBLIC ${ARG_LIBS})
  endif()
  if(ARG_ENGINE)
    set_property(GLOBAL APPEND PROPERTY ZQ_ENGINE_PARTS zq_${name})
  endif()
  if(ZQ_BUILD_TESTS AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/tests/CMakeLists.txt)
    add_subdirectory(tests)
  endif()
endfunction()

# The object files of the named components (names without the zq_ prefix).
function(zq_objects out)
  set(objs)
  foreach(c ${ARGN})
    list(APPEND objs $<TARGET_OBJECTS:zq_${c}>)
  endforeach()
  set(${out} ${objs} PARENT_SCOPE)
endfunction()

# zq_tests(<prefix> COMPONENTS c1 c2 ... [LIBS extra...] [EXCLUDE file...])
# One test program per tests/test_*.cpp file of the calling directory, linked
# with the objects of the named components and GoogleTest.
function(zq_tests prefix)
  cmake_parse_arguments(ARG "" "" "COMPONENTS;LIBS;EXCLUDE" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/test_*.cpp)
  zq_objects(objs ${ARG_COMPONENTS})
  foreach(t ${tests})
    get_filename_component(base ${t} NAME_WE)
    get_filename_component(fname ${t} NAME)
    if(fname IN_LIST ARG_EXCLUDE)
      continue()
    endif()
    string(REGEX REPLACE "^test_" "" stem ${base})
    set(exe ${prefix}_${stem}_test)
    zq_test_program(${exe} SOURCES ${t} COMPONENTS ${ARG_COMPONENTS} LIBS ${ARG_LIBS})
  endforeach()
endfunction()

# zq_test_program(<exe> SOURCES ... COMPONENTS ... [LIBS ...] [ENV var=value...])
function(zq_test_program exe)
  cmake_parse_arguments(ARG "" "" "SOURCES;COMPONENTS;LIBS;ENV" ${ARGN})
  zq_objects(objs ${ARG_COMPONENTS})
  add_executable(${exe} ${ARG_SOURCES} ${objs})
  set_target_properties(${exe} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${exe} PRIVATE GTest::gtest GTest::gtest_main GTest::gmock
                        ${ARG_LIBS} ${ZQ_EXTERNAL_LIBS})
  target_compile_definitions(${exe} PRIVATE ZQ_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/data")
  # Each test program runs in a directory of its own: engine tests write
  # configuration, dictionary and alert files into the current directory.
  set(workdir ${CMAKE_CURRENT_BINARY_DIR}/${exe}.run)
  file(MAKE_DIRECTORY ${workdir})
  add_test(NAME ${exe} COMMAND ${exe} WORKING_DIRECTORY ${workdir})
  set_tests_properties(${exe} PROPERTIES ENVIRONMENT "TZ=UTC;${ARG_ENV}" TIMEOUT 300)
endfunction()

# The engine library: every component marked ENGINE plus the trace objects.
function(zq_engine_library)
  get_property(parts GLOBAL PROPERTY ZQ_ENGINE_PARTS)
  zq_objects(objs trace)
  foreach(p ${parts})
    list(APPEND objs $<TARGET_OBJECTS:${p}>)
  endforeach()
  add_library(zq_engine SHARED ${objs})
  target_link_libraries(zq_engine PRIVATE ${ZQ_EXTERNAL_LIBS})
  target_link_options(zq_engine PRIVATE -Wl,--no-undefined
                     -Wl,--version-script=${CMAKE_SOURCE_DIR}/cmake/zq_engine.map)
  set_property(TARGET zq_engine APPEND PROPERTY LINK_DEPENDS ${CMAKE_SOURCE_DIR}/cmake/zq_engine.map)
endfunction()

# The foundation: what nearly every test links.
set(ZQ_FOUNDATION trace base iconv regexp)
# The engine core with the libraries it starts: what engine tests link.
set(ZQ_ENGINE_CORE ${ZQ_FOUNDATION} config lang prefix random mime platform enginecore)
