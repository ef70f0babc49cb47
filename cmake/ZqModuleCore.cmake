# A module of the host whose core is a static library of its own, so that
# the machine table test and the module's tests link the core as the
# module does: zq_<name>_core (the CORE sources; the module's folder and
# the engine's headers public) and the loadable zq_<name>_mod (the MODULE
# sources over the core). Then the folder's tests and fuzz targets, when
# they are built.
macro(zq_module_with_core name)
  cmake_parse_arguments(ZQ_MWC "" "" "CORE;MODULE" ${ARGN})
  add_library(zq_${name}_core STATIC ${ZQ_MWC_CORE})
  set_target_properties(zq_${name}_core PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_include_directories(zq_${name}_core PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}
                             PRIVATE $<TARGET_PROPERTY:zq_trace,INCLUDE_DIRECTORIES>)
  target_link_libraries(zq_${name}_core PUBLIC ${ZQ_EXTERNAL_LIBS})
  target_include_directories(zq_${name}_core PUBLIC $<TARGET_PROPERTY:zq_engine,INTERFACE_INCLUDE_DIRECTORIES>)

  add_library(zq_${name}_mod MODULE ${ZQ_MWC_MODULE} $<TARGET_OBJECTS:zq_trace>)
  target_link_libraries(zq_${name}_mod PRIVATE zq_${name}_core zq_engine ${ZQ_EXTERNAL_LIBS})
  target_include_directories(zq_${name}_mod PRIVATE $<TARGET_PROPERTY:zq_trace,INCLUDE_DIRECTORIES>)
  set_target_properties(zq_${name}_mod PROPERTIES PREFIX "")

  # tests/ with ZQ_BUILD_TESTS, fuzz/ with ZQ_BUILD_FUZZ.
  foreach(zq_mwc_sub tests fuzz)
    string(TOUPPER ${zq_mwc_sub} zq_mwc_kind)
    if(ZQ_BUILD_${zq_mwc_kind} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${zq_mwc_sub}/CMakeLists.txt)
      add_subdirectory(${zq_mwc_sub})
    endif()
  endforeach()
endmacro()
