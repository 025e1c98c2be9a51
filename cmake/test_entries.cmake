# Writes CTest's entries for the test binary, read from its own listing after each link: one entry
# per test suite (PER=suite), which runs the suite's tests in one process of the binary, or one per
# test (PER=test). A suite's entry is named by the suite and a test's by its full name, so
# `ctest -R Suite` finds either.
#   cmake -DBINARY=<test binary> -DOUTPUT=<file> -DPER=suite|test -DTIMEOUT=<s> -DWORKING_DIRECTORY=<dir>
#         -P test_entries.cmake

cmake_minimum_required(VERSION 3.25)

set(listing ${OUTPUT}.json)
execute_process(COMMAND ${BINARY} --gtest_list_tests --gtest_output=json:${listing}
  WORKING_DIRECTORY ${WORKING_DIRECTORY} TIMEOUT ${TIMEOUT}
  RESULT_VARIABLE result OUTPUT_QUIET ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "test_entries: ${BINARY} --gtest_list_tests failed (${result}):\n${errors}")
endif()
file(READ ${listing} json)
file(REMOVE ${listing})

# Bracket arguments keep each name as it is, whatever it holds.
set(out "")
# One entry: its name, the gtest filter it runs, its cost. An entry of one test says when that test
# was skipped; in a suite's entry a skip would hide the others' results, so it says nothing.
macro(entry name filter tests)
  string(APPEND out "add_test([==[${name}]==] [==[${BINARY}]==] [==[--gtest_filter=${filter}]==])\n"
    "set_tests_properties([==[${name}]==] PROPERTIES TIMEOUT ${TIMEOUT} COST ${tests}"
    " WORKING_DIRECTORY [==[${WORKING_DIRECTORY}]==]")
  if(${tests} EQUAL 1)
    string(APPEND out " SKIP_REGULAR_EXPRESSION [==[\\[  SKIPPED \\]]==]")
  endif()
  string(APPEND out ")\n")
endmacro()
string(JSON suites LENGTH "${json}" testsuites)
math(EXPR last "${suites} - 1")
foreach(s RANGE ${last})
  string(JSON suite GET "${json}" testsuites ${s} name)
  string(JSON tests LENGTH "${json}" testsuites ${s} testsuite)
  if(PER STREQUAL "suite")
    # The most tests first, so that a long suite does not start last and run alone.
    entry("${suite}" "${suite}.*" ${tests})
  else()
    math(EXPR last_test "${tests} - 1")
    foreach(t RANGE ${last_test})
      string(JSON test GET "${json}" testsuites ${s} testsuite ${t} name)
      entry("${suite}.${test}" "${suite}.${test}" 1)
    endforeach()
  endif()
endforeach()
file(WRITE ${OUTPUT}.new "${out}")
file(RENAME ${OUTPUT}.new ${OUTPUT})
