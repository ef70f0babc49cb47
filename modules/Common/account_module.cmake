# zq_account_module(<name> OBJECTS <object library> [SOURCES extra...])
# The loadable module zq_<name>_mod of an account module (instant messaging,
# SMS notification): its object library, the extra sources and the trace
# objects, linked with the engine library. The objects go into the engine's
# runtime tests too, whose machine-table test checks the module's account
# machines beside the others. The calling directory's tests and fuzz
# subdirectories join when they are built (ZQ_BUILD_TESTS, ZQ_BUILD_FUZZ).
# The object library reads the account-scheduling core (zq_account_sched.h)
# from modules/Common.
function(zq_account_module name)
  cmake_parse_arguments(ARG "" "OBJECTS" "SOURCES" ${ARGN})
  set(objects $<TARGET_OBJECTS:${ARG_OBJECTS}>)
  set(common ${CMAKE_SOURCE_DIR}/modules/Common)
  target_include_directories(${ARG_OBJECTS} PRIVATE ${common})
  if(TARGET engine_runtime_test)
    target_sources(engine_runtime_test PRIVATE ${objects})
    target_include_directories(engine_runtime_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${common})
  endif()
  set(mod zq_${name}_mod)
  add_library(${mod} MODULE ${ARG_SOURCES} ${objects} $<TARGET_OBJECTS:zq_trace>)
  set_target_properties(${mod} PROPERTIES PREFIX "")
  target_include_directories(${mod} PRIVATE ${common} $<TARGET_PROPERTY:zq_trace,INCLUDE_DIRECTORIES>)
  target_link_libraries(${mod} PRIVATE zq_engine ${ZQ_EXTERNAL_LIBS})
  foreach(sub tests fuzz)
    string(TOUPPER ${sub} kind)
    if(ZQ_BUILD_${kind} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${sub}/CMakeLists.txt)
      add_subdirectory(${sub})
    endif()
  endforeach()
endfunction()
