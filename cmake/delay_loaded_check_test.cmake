# The check of the delay-load list, on a list that misses a function velto's code calls and names
# one it no longer calls: the strict form (CI's) fails naming both and the command that writes the
# list anew, and the build's form says the same in a warning, passes, and has the library of the
# missing function linked at start. The list as committed passes the strict form: this is the test
# that fails when it is stale. Run by CTest on the build's own archive and libraries:
#   cmake -DNM=<nm> -DREADELF=<readelf> -DLIST=<cmake/delay_loaded.txt> "-DLIBRARIES=<lib.so;...>"
#         -DARCHIVE=<libvelto_core.a> -DWORK=<scratch directory> -P delay_loaded_check_test.cmake

cmake_minimum_required(VERSION 3.25)

# check(<list> <strict> <expect_pass>) sets report to what the check said, less CMake's heading.
function(check list strict expect_pass)
  file(REMOVE ${WORK}/checked ${WORK}/linked.rsp)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -DMODE=check -DNM=${NM} -DREADELF=${READELF} -DLIST=${list} "-DLIBRARIES=${LIBRARIES}"
      -DARCHIVE=${ARCHIVE} -DSTAMP=${WORK}/checked -DLINK=${WORK}/linked.rsp -DSTRICT=${strict}
      "-DUPDATE=cmake --build build/release --target velto_delay_list" -P ${CMAKE_CURRENT_LIST_DIR}/delay_stubs.cmake
    RESULT_VARIABLE failed OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(expect_pass AND failed)
    message(FATAL_ERROR "${list} fails the check (strict: ${strict}):\n${err}")
  endif()
  if(NOT expect_pass AND NOT failed)
    message(FATAL_ERROR "a doctored list passed the check (strict: ${strict})")
  endif()
  string(REGEX REPLACE "^CMake (Warning|Error) at [^\n]*\n" "" err "${err}")
  set(report "${err}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
check(${LIST} ON ON)

# The copy drops the first function of the first library and adds one that library exports and
# velto does not call.
file(STRINGS ${LIST} lines)
set(key "")
set(dropped "")
set(listed "")
set(copy "")
foreach(line ${lines})
  if(line MATCHES "^\\[([^]]+)\\]$" AND key STREQUAL "")
    set(key "${CMAKE_MATCH_1}")
  elseif(NOT key STREQUAL "" AND dropped STREQUAL "" AND line MATCHES "^[A-Za-z_]")
    set(dropped "${line}")
    continue()
  endif()
  if(line MATCHES "^[A-Za-z_]")
    list(APPEND listed "${line}")
  endif()
  string(APPEND copy "${line}\n")
endforeach()
if(dropped STREQUAL "")
  message(FATAL_ERROR "${LIST} lists no function")
endif()
foreach(library ${LIBRARIES})
  get_filename_component(name ${library} NAME)
  if(name MATCHES "^lib${key}\\.so")
    set(file ${library})
  endif()
endforeach()
execute_process(COMMAND ${NM} -D --defined-only --format=posix ${file} OUTPUT_VARIABLE exported)
string(REGEX MATCHALL "\n[A-Za-z_][A-Za-z0-9_]*(@@[^ ]+)? T" functions "\n${exported}")
set(stale "")
foreach(f ${functions})
  string(REGEX REPLACE "^\n([^@ ]+).*" "\\1" f "${f}")
  if(NOT f IN_LIST listed AND NOT f STREQUAL dropped)
    set(stale "${f}")
    break()
  endif()
endforeach()
string(REPLACE "[${key}]\n" "[${key}]\n${stale}\n" copy "${copy}")
file(WRITE ${WORK}/doctored.txt "${copy}")

check(${WORK}/doctored.txt ON OFF)
set(strict_report "${report}")
# The command on a line of its own, whole, as the README gives it.
foreach(expected "Called and not listed" "[${key}] ${dropped}" "Listed and no longer called" "[${key}] ${stale}"
    "\n      cmake --build build/release --target velto_delay_list\n")
  string(FIND "${report}" "${expected}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the check's report does not say '${expected}':\n${report}")
  endif()
endforeach()

# The build's form links on: it warns with the same words, marks the list checked, and links the
# library of the missing function at start, and that library alone.
check(${WORK}/doctored.txt OFF ON)
if(NOT report STREQUAL strict_report)
  message(FATAL_ERROR "the build's warning and the strict check's failure differ:\n${report}\n---\n${strict_report}")
endif()
if(NOT EXISTS ${WORK}/checked)
  message(FATAL_ERROR "the build's check did not mark the list checked")
endif()
file(STRINGS ${WORK}/linked.rsp linked)
if(NOT linked STREQUAL file)
  message(FATAL_ERROR "the build's check links '${linked}' at start, not ${file}")
endif()
# With the committed list nothing is linked at start.
check(${LIST} OFF ON)
if(NOT report STREQUAL "")
  message(FATAL_ERROR "the committed list makes the build's check say something:\n${report}")
endif()
file(READ ${WORK}/linked.rsp linked)
if(NOT linked STREQUAL "\n")
  message(FATAL_ERROR "with the committed list the build's check links '${linked}' at start")
endif()
