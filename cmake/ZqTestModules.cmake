# Test programs that run the engine library with modules loaded as the host
# loads them.
#
# zq_test_modules(<test target> <module>...) builds each module
# zq_<module>_mod before the test program and hands the program its path
# as ZQ_<MODULE>_MODULE (the module acct_test: ZQ_ACCT_TEST_MODULE).
function(zq_test_modules target)
  foreach(m ${ARGN})
    string(TOUPPER ${m} name)
    add_dependencies(${target} zq_${m}_mod)
    target_compile_definitions(${target} PRIVATE ZQ_${name}_MODULE="$<TARGET_FILE:zq_${m}_mod>")
  endforeach()
endfunction()
