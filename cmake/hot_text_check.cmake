# Checks the hot-text list (cmake/hot_text.ld) against a velto linked with it. A listed section
# whose function the binary no longer has matches nothing: the linker skips it, and the hooks' code
# it stood for lands in the rest of the text. So a stale list costs only speed, never the program:
# a few such entries cost next to nothing, and the check says nothing of up to MOST of them; past
# MOST the link's check warns that the list is stale, naming every such entry, and velto stays
# linked. With STRICT the same report fails the check instead, which is how CI tells the
# developers. A negative MOST only lists the entries, in either form.
#
#   cmake -DNM=<nm> -DLIST=<hot_text.ld> -DBINARY=<velto> -DMOST=<count> [-DSTRICT=ON]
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
# The command stands on a line of its own, indented, so that CMake prints it whole, as the README
# gives it.
set(advice "Write it anew from the hooks' code and commit what it writes:\n    scripts/hot-text")

execute_process(COMMAND ${NM} --defined-only --format=just-symbols ${BINARY}
  OUTPUT_VARIABLE symbols RESULT_VARIABLE failed ERROR_VARIABLE errors)
if(failed)
  message(FATAL_ERROR "${NM} ${BINARY} failed: ${errors}")
endif()
# One variable per symbol: looking each entry up in nm's text would scan it 500 times.
string(REGEX MATCHALL "[^\n]+" symbols "${symbols}")
foreach(symbol IN LISTS symbols)
  set("defined_${symbol}" ON)
endforeach()

set(lines "")
if(EXISTS ${LIST})
  file(STRINGS ${LIST} lines)
endif()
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

set(found "${unmatched_count} of the ${entries} sections in ${LIST}${written} match no function of ${BINARY}")
set(stale "")
if(NOT EXISTS ${LIST})
  set(stale "The hot-text list ${LIST} is missing. ${advice}")
elseif(unmatched_count EQUAL 0)
elseif(MOST LESS 0)
  message(STATUS "${found}:${unmatched}\n${advice}")
elseif(unmatched_count LESS_EQUAL MOST)
  # Within the bound the list still does its work: a build that asked its reader to write it anew
  # here would ask it of every fresh clone.
else()
  set(stale "The hot-text list is stale: ${found}, more than the ${MOST} VELTO_HOT_TEXT_MOST_UNMATCHED allows. velto \
works, but a hook runs slower until the list is written anew. ${advice}\nThe sections that match nothing:${unmatched}")
endif()

# The link goes on with a warning; the strict check fails with the same words.
if(stale STREQUAL "")
elseif(STRICT)
  message(FATAL_ERROR "${stale}")
else()
  message(WARNING "${stale}")
endif()
