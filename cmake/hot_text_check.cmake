# Checks the hot-text list (cmake/hot_text.ld) against the velto just linked with it. A listed
# section whose function the binary no longer has matches nothing, and the hooks' code it stood
# for lands in the rest of the text: the list goes stale silently, costing only speed. The check
# lists every such entry, and past MOST of them stops the build (a negative MOST only lists them).
# With REMOVE_ON_FAILURE it removes the binary too, so that the next build links it again rather
# than taking the stale link as done.
#
#   cmake -DNM=<nm> -DLIST=<hot_text.ld> -DBINARY=<velto> -DMOST=<count> [-DREMOVE_ON_FAILURE=ON]
#         -P hot_text_check.cmake
#
# The entry *(.text.F) matches the symbol F, and so do *(.text.startup.F) and *(.text.unlikely.F),
# which also matches F's cold part, F.cold.

cmake_minimum_required(VERSION 3.25)

foreach(input NM LIST BINARY MOST)
  if(NOT DEFINED ${input})
    message(FATAL_ERROR "hot_text_check.cmake needs -D${input}=...")
  endif()
endforeach()
if(NOT MOST MATCHES "^-?[0-9]+$")
  message(FATAL_ERROR "MOST must be a whole number, not '${MOST}'")
endif()
set(advice "Run scripts/hot-text to write the list anew from the hooks' code, and commit what it writes.")

function(stop report)
  if(REMOVE_ON_FAILURE)
    file(REMOVE ${BINARY})
  endif()
  message(FATAL_ERROR "${report}")
endfunction()

if(NOT EXISTS ${LIST})
  stop("${LIST} is missing. ${advice}")
endif()
execute_process(COMMAND ${NM} --defined-only --format=just-symbols ${BINARY}
  OUTPUT_VARIABLE symbols RESULT_VARIABLE failed ERROR_VARIABLE errors)
if(failed)
  stop("${NM} ${BINARY} failed: ${errors}")
endif()
# One variable per symbol: looking each entry up in nm's text would scan it 500 times.
string(REGEX MATCHALL "[^\n]+" symbols "${symbols}")
foreach(symbol IN LISTS symbols)
  set("defined_${symbol}" ON)
endforeach()

file(STRINGS ${LIST} lines)
set(written "")
set(entries 0)
set(unmatched "")
set(unmatched_count 0)
foreach(line IN LISTS lines)
  if(line MATCHES "^/\\* Made by scripts/hot-text at ([^:]+):")
    set(written " (written at ${CMAKE_MATCH_1})")
  endif()
  if(NOT line MATCHES "^[ \t]*\\*\\((\\.text[^)]*)\\)[ \t]*$")
    continue()
  endif()
  set(section "${CMAKE_MATCH_1}")
  math(EXPR entries "${entries} + 1")
  set(function "")
  if(section MATCHES "^\\.text\\.unlikely\\.(.+)$")
    if(DEFINED "defined_${CMAKE_MATCH_1}.cold")
      set(function "${CMAKE_MATCH_1}.cold")
    else()
      set(function "${CMAKE_MATCH_1}")
    endif()
  elseif(section MATCHES "^\\.text\\.startup\\.(.+)$")
    set(function "${CMAKE_MATCH_1}")
  elseif(section MATCHES "^\\.text\\.(.+)$")
    set(function "${CMAKE_MATCH_1}")
  endif()
  if(function STREQUAL "" OR NOT DEFINED "defined_${function}")
    string(APPEND unmatched "\n    ${section}")
    math(EXPR unmatched_count "${unmatched_count} + 1")
  endif()
endforeach()

if(unmatched_count EQUAL 0)
  return()
endif()
set(report "${unmatched_count} of the ${entries} sections in ${LIST}${written} match no function of ${BINARY}:${unmatched}")
if(MOST LESS 0)
  message(STATUS "${report}\n${advice}")
elseif(unmatched_count LESS_EQUAL MOST)
  message(STATUS "${report}\nPast ${MOST} (VELTO_HOT_TEXT_MOST_UNMATCHED) the build stops. ${advice}")
else()
  stop("${report}\nAt most ${MOST} may (VELTO_HOT_TEXT_MOST_UNMATCHED). ${advice}")
endif()
