# The hot-text list's check passes a list whose sections all match functions of the binary, and one
# with unmatched sections up to its bound, saying nothing of either. Past it, the link's form warns
# that the list is stale,
# naming each section and the script that writes the list anew, and leaves the binary; the strict
# form (CI's) fails with the same words. Run by CTest on one of the build's programs:
#   cmake -DNM=<nm> -DBINARY=<program> -DWORK=<scratch directory> -P hot_text_check_test.cmake

cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
# A copy, as the link's check runs on the binary just linked.
set(binary ${WORK}/program)
file(COPY_FILE ${BINARY} ${binary})

# Sections of the program's own functions, as a list names them: a global one, a local one and a
# cold part (an optimised build splits some functions; otherwise the local function stands for it,
# as a function cold as a whole).
execute_process(COMMAND ${NM} --defined-only ${binary} OUTPUT_VARIABLE symbols)
set(real "")
foreach(pattern " T (main)\n" " t ([A-Za-z_][^ \n]*)\n")
  string(REGEX MATCH "${pattern}" found "${symbols}")
  if(found STREQUAL "")
    message(FATAL_ERROR "${BINARY} has no symbol like '${pattern}'")
  endif()
  list(APPEND real "${CMAKE_MATCH_1}")
endforeach()
list(GET real 0 global)
list(GET real 1 local)
set(cold ${local})
if(symbols MATCHES " t ([^ \n]+)\\.cold\n")
  set(cold "${CMAKE_MATCH_1}")
endif()
set(header "/* Made by scripts/hot-text at 1234abc, tree clean: a test's list. */\n")
set(matched "*(.text.startup.${global})\n*(.text.${local})\n*(.text.unlikely.${cold})\n")
set(unknown "")
foreach(n 1 2 3)
  string(APPEND unknown "*(.text._ZN5velto4gone${n}Ev)\n")
endforeach()

# check(<name> <list> <most> <strict> <expect_pass>) sets report to what the check said, less
# CMake's heading, and heading to that heading.
function(check name list most strict expect_pass)
  file(WRITE ${WORK}/${name}.ld "${list}")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -DNM=${NM} -DLIST=${WORK}/${name}.ld -DBINARY=${binary} -DMOST=${most}
      -DSTRICT=${strict} -P ${CMAKE_CURRENT_LIST_DIR}/hot_text_check.cmake
    RESULT_VARIABLE failed OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(expect_pass AND failed)
    message(FATAL_ERROR "${name}: the check failed (strict: ${strict}):\n${out}${err}")
  endif()
  if(NOT expect_pass AND NOT failed)
    message(FATAL_ERROR "${name}: the check passed (strict: ${strict}):\n${out}${err}")
  endif()
  set(report "${out}${err}")
  set(heading "")
  if(report MATCHES "^(CMake (Warning|Error) at [^\n]*)\n")
    set(heading "${CMAKE_MATCH_1}")
    string(REGEX REPLACE "^CMake (Warning|Error) at [^\n]*\n" "" report "${report}")
  endif()
  set(report "${report}" PARENT_SCOPE)
  set(heading "${heading}" PARENT_SCOPE)
endfunction()

function(expect name)
  string(REGEX REPLACE "[ \n]+" " " flat "${report}")
  foreach(text ${ARGN})
    string(FIND "${flat}" "${text}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "${name}: the report does not say '${text}':\n${report}")
    endif()
  endforeach()
endfunction()

foreach(strict OFF ON)
  check(matched "${header}${matched}" 0 ${strict} ON)
  if(NOT report STREQUAL "")
    message(FATAL_ERROR "matched: a list that matches says something:\n${report}")
  endif()

  # A fresh clone's build must not ask for a list that still does its work.
  check(within "${header}${matched}${unknown}" 3 ${strict} ON)
  if(NOT report STREQUAL "" OR NOT heading STREQUAL "")
    message(FATAL_ERROR "within: a list within the bound says something:\n${heading}\n${report}")
  endif()

  # A list without the header, as one edited by hand, is checked all the same; a negative bound
  # only lists.
  check(unbounded "${matched}${unknown}" -1 ${strict} ON)
  expect(unbounded "3 of the 6 sections" ".text._ZN5velto4gone1Ev")
endforeach()

# Past the bound the link warns and keeps the binary, and the strict check fails, in the same
# words; the command stands on a line of its own, whole, as the README gives it.
check(past "${header}${matched}${unknown}" 2 OFF ON)
expect(past "3 of the 6 sections" "(written at 1234abc, tree clean)" ".text._ZN5velto4gone1Ev"
  ".text._ZN5velto4gone3Ev" "VELTO_HOT_TEXT_MOST_UNMATCHED" "is stale")
if(NOT heading MATCHES "^CMake Warning")
  message(FATAL_ERROR "past: the link's check did not warn:\n${heading}\n${report}")
endif()
string(FIND "${report}" "\n      scripts/hot-text\n" at)
if(at EQUAL -1)
  message(FATAL_ERROR "past: the warning does not give scripts/hot-text on a line of its own:\n${report}")
endif()
if(NOT EXISTS ${binary})
  message(FATAL_ERROR "past: the link's check removed the binary")
endif()
set(warned "${report}")
check(past "${header}${matched}${unknown}" 2 ON OFF)
if(NOT report STREQUAL warned)
  message(FATAL_ERROR "past: the strict check's failure and the link's warning differ:\n${report}\n---\n${warned}")
endif()

# A missing list: the link's check warns, the strict one fails, in the same words.
foreach(strict OFF ON)
  if(strict)
    set(expect_pass OFF)
  else()
    set(expect_pass ON)
  endif()
  execute_process(
    COMMAND ${CMAKE_COMMAND} -DNM=${NM} -DLIST=${WORK}/absent.ld -DBINARY=${binary} -DMOST=10 -DSTRICT=${strict}
      -P ${CMAKE_CURRENT_LIST_DIR}/hot_text_check.cmake
    RESULT_VARIABLE failed ERROR_VARIABLE err)
  if((expect_pass AND failed) OR (NOT expect_pass AND NOT failed))
    message(FATAL_ERROR "absent: the check's status was ${failed} (strict: ${strict}):\n${err}")
  endif()
  string(REGEX REPLACE "[ \n]+" " " err "${err}")
  string(FIND "${err}" "absent.ld is missing" at)
  string(FIND "${err}" " scripts/hot-text " command_at)
  if(at EQUAL -1 OR command_at EQUAL -1)
    message(FATAL_ERROR "absent: the check does not name the missing list and scripts/hot-text:\n${err}")
  endif()
endforeach()
