# The build's check of the delay-load list stops on a list that misses a function velto's code
# calls and on one that names a function it no longer calls, naming both; the list as committed
# passes. Run by CTest on the build's own archive and libraries:
#   cmake -DNM=<nm> -DREADELF=<readelf> -DLIST=<cmake/delay_loaded.txt> "-DLIBRARIES=<lib.so;...>"
#         -DARCHIVE=<libvelto_core.a> -DWORK=<scratch directory> -P delay_loaded_check_test.cmake

cmake_minimum_required(VERSION 3.25)

function(check list expect_pass)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -DMODE=check -DNM=${NM} -DREADELF=${READELF} -DLIST=${list} "-DLIBRARIES=${LIBRARIES}"
      -DARCHIVE=${ARCHIVE} -DSTAMP=${WORK}/checked -P ${CMAKE_CURRENT_LIST_DIR}/delay_stubs.cmake
    RESULT_VARIABLE failed OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(expect_pass AND failed)
    message(FATAL_ERROR "the committed list fails the check:\n${err}")
  endif()
  if(NOT expect_pass AND NOT failed)
    message(FATAL_ERROR "a doctored list passed the check")
  endif()
  set(report "${err}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
check(${LIST} ON)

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

check(${WORK}/doctored.txt OFF)
string(REGEX REPLACE "[ \n]+" " " report "${report}")
foreach(expected "Called and not listed" "[${key}] ${dropped}" "Listed and no longer called" "[${key}] ${stale}"
    "--target velto_delay_list")
  string(FIND "${report}" "${expected}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the check's report does not say '${expected}':\n${report}")
  endif()
endforeach()
