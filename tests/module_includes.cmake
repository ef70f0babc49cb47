# Run by ctest (cmake -P): a module sees the engine's public headers and
# none of its internal ones. Compiles one-line sources with a module's
# include directories (written by the build into INCLUDES_FILE as DIRS):
# each public header must compile, each internal header must be not found.
#
#   -DCXX=<compiler> -DINCLUDES_FILE=<file> -DWORK_DIR=<dir>
#   -DPUBLIC_HEADERS=<a|b|...> -DINTERNAL_HEADERS=<a|b|...>
include(${INCLUDES_FILE})
set(flags)
foreach(d ${DIRS})
  list(APPEND flags -I${d})
endforeach()
string(REPLACE "|" ";" publicHeaders "${PUBLIC_HEADERS}")
string(REPLACE "|" ";" internalHeaders "${INTERNAL_HEADERS}")
file(MAKE_DIRECTORY ${WORK_DIR})

function(probe header result output)
  set(src ${WORK_DIR}/probe.cpp)
  file(WRITE ${src} "#include \"${header}\"\n")
  execute_process(COMMAND ${CXX} -std=c++17 -fsyntax-only ${flags} ${src}
                  RESULT_VARIABLE rc ERROR_VARIABLE err OUTPUT_VARIABLE out)
  set(${result} ${rc} PARENT_SCOPE)
  set(${output} "${out}${err}" PARENT_SCOPE)
endfunction()

set(faults "")
foreach(h ${publicHeaders})
  probe(${h} rc text)
  if(NOT rc EQUAL 0)
    string(APPEND faults "public header ${h} does not compile for a module:\n${text}\n")
  endif()
endforeach()
foreach(h ${internalHeaders})
  probe(${h} rc text)
  string(REGEX MATCH "${h}[:']* (No such file or directory|file not found)" notFound "${text}")
  if(rc EQUAL 0 OR NOT notFound)
    string(APPEND faults "internal header ${h} is reachable from a module:\n${text}\n")
  endif()
endforeach()
if(faults)
  message(FATAL_ERROR "${faults}")
endif()
list(LENGTH publicHeaders np)
list(LENGTH internalHeaders ni)
message(STATUS "${np} public headers compile, ${ni} internal headers are out of reach")
