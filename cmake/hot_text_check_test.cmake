# The link's check of the hot-text list passes a list whose sections all match functions of the
# binary, lists the unmatched ones up to its bound, and stops past it, naming each and the script
# that writes the list anew. Run by CTest on one of the build's programs:
#   cmake -DNM=<nm> -DBINARY=<program> -DWORK=<scratch directory> -P hot_text_check_test.cmake

cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
# A copy: the failing check is run with REMOVE_ON_FAILURE, as the link runs it.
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

function(check name list most expect_pass)
  file(WRITE ${WORK}/${name}.ld "${list}")
  if(NOT EXISTS ${binary})
    file(COPY_FILE ${BINARY} ${binary})
  endif()
  execute_process(
    COMMAND ${CMAKE_COMMAND} -DNM=${NM} -DLIST=${WORK}/${name}.ld -DBINARY=${binary} -DMOST=${most}
      -DREMOVE_ON_FAILURE=ON -P ${CMAKE_CURRENT_LIST_DIR}/hot_text_check.cmake
    RESULT_VARIABLE failed OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(expect_pass AND failed)
    message(FATAL_ERROR "${name}: the check failed:\n${out}${err}")
  endif()
  if(NOT expect_pass AND NOT failed)
    message(FATAL_ERROR "${name}: the check passed:\n${out}${err}")
  endif()
  string(REGEX REPLACE "[ \n]+" " " report "${out}${err}")
  set(report "${report}" PARENT_SCOPE)
endfunction()

function(expect name)
  foreach(text ${ARGN})
    string(FIND "${report}" "${text}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "${name}: the report does not say '${text}':\n${report}")
    endif()
  endforeach()
endfunction()

check(matched "${header}${matched}" 0 ON)
if(NOT report STREQUAL "" AND NOT report STREQUAL " ")
  message(FATAL_ERROR "matched: a list that matches says something:\n${report}")
endif()

check(within "${header}${matched}${unknown}" 3 ON)
expect(within "3 of the 6 sections" "(written at 1234abc, tree clean)" ".text._ZN5velto4gone1Ev" ".text._ZN5velto4gone3Ev"
  "scripts/hot-text")

check(past "${header}${matched}${unknown}" 2 OFF)
expect(past "3 of the 6 sections" ".text._ZN5velto4gone2Ev" "VELTO_HOT_TEXT_MOST_UNMATCHED" "scripts/hot-text")
if(EXISTS ${binary})
  message(FATAL_ERROR "past: the check kept the binary it failed")
endif()

# A list without the header, as one edited by hand, is checked all the same; a negative bound
# only lists.
check(unbounded "${matched}${unknown}" -1 ON)
expect(unbounded "3 of the 6 sections" ".text._ZN5velto4gone1Ev")
