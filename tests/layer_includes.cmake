# Run by ctest (cmake -P): the engine's runtime stands below its object
# model. No file under LOWER_DIR (sources, headers, tests, fuzz targets)
# includes a header that lives under UPPER_DIR, unless a header of that
# name lives under LOWER_DIR too (then the include finds the lower one).
#
#   -DLOWER_DIR=<Engine/Runtime> -DUPPER_DIR=<Engine/Model>
cmake_minimum_required(VERSION 3.25)
file(GLOB_RECURSE upperHeaders ${UPPER_DIR}/*.h ${UPPER_DIR}/*.hpp)
file(GLOB_RECURSE lowerHeaders ${LOWER_DIR}/*.h ${LOWER_DIR}/*.hpp)
list(TRANSFORM upperHeaders REPLACE "^.*/" "" OUTPUT_VARIABLE upperNames)
list(TRANSFORM lowerHeaders REPLACE "^.*/" "" OUTPUT_VARIABLE lowerNames)
if(lowerNames)
  list(REMOVE_ITEM upperNames ${lowerNames})
endif()
if(NOT upperNames)
  message(FATAL_ERROR "no header found under ${UPPER_DIR}")
endif()

file(GLOB_RECURSE lowerFiles ${LOWER_DIR}/*.h ${LOWER_DIR}/*.hpp ${LOWER_DIR}/*.c ${LOWER_DIR}/*.cc
     ${LOWER_DIR}/*.cpp)
set(faults "")
foreach(f ${lowerFiles})
  file(STRINGS ${f} includes REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<][^\">]+[\">]")
  foreach(line ${includes})
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[\"<]([^\">]+)[\">].*" "\\1" included "${line}")
    get_filename_component(n "${included}" NAME)
    if(n IN_LIST upperNames)
      file(RELATIVE_PATH rel ${LOWER_DIR} ${f})
      string(APPEND faults "${rel} includes ${included}, a header of ${UPPER_DIR}\n")
    endif()
  endforeach()
endforeach()
if(faults)
  message(FATAL_ERROR "${faults}")
endif()
list(LENGTH lowerFiles nf)
list(LENGTH upperNames nh)
message(STATUS "${nf} files of ${LOWER_DIR} include none of the ${nh} headers of ${UPPER_DIR}")
