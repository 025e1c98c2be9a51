# Writes OUTPUT, a linker response file that names the shared libraries BINARY needs, in the
# order its dynamic section lists them, then the library files LATER lists (those BINARY loads on
# first use), each kept even when nothing refers to it: a program linked with it loads what BINARY
# loads, in the same order. START_OUTPUT, when given, gets the first list alone.
#   cmake -DREADELF=<readelf> -DBINARY=<program> -DOUTPUT=<file> ["-DLATER=<lib.so;...>"]
#         [-DSTART_OUTPUT=<file>] -P needed_libraries.cmake
execute_process(COMMAND ${READELF} -d ${BINARY} OUTPUT_VARIABLE dynamic RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${READELF} could not read the dynamic section of ${BINARY}")
endif()
string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[[^]\n]+\\]" needed "${dynamic}")
set(start "")
foreach(entry ${needed})
  string(REGEX REPLACE ".*\\[([^]]+)\\]" "\\1" library "${entry}")
  string(APPEND start " -l:${library}")
endforeach()
if(NOT needed)
  message(FATAL_ERROR "${BINARY} needs no shared library; its dynamic section was not read as expected")
endif()
set(later "")
foreach(library ${LATER})
  string(APPEND later " ${library}")
endforeach()

# Rewritten only when it changes, so an unchanged list does not relink.
function(write_options file libraries)
  file(WRITE ${file}.new "-Wl,--push-state,--no-as-needed${libraries} -Wl,--pop-state\n")
  file(COPY_FILE ${file}.new ${file} ONLY_IF_DIFFERENT)
  file(REMOVE ${file}.new)
endfunction()
write_options(${OUTPUT} "${start}${later}")
if(START_OUTPUT)
  write_options(${START_OUTPUT} "${start}")
endif()
