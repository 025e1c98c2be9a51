# Writes OUTPUT, a linker response file that names the shared libraries BINARY needs, in the
# order its dynamic section lists them, then the library files LATER lists (those BINARY loads on
# first use), each kept even when nothing refers to it: a program linked with it loads what BINARY
# loads, in the same order.
#   cmake -DREADELF=<readelf> -DBINARY=<program> -DOUTPUT=<file> ["-DLATER=<lib.so;...>"] -P needed_libraries.cmake
execute_process(COMMAND ${READELF} -d ${BINARY} OUTPUT_VARIABLE dynamic RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${READELF} could not read the dynamic section of ${BINARY}")
endif()
string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[[^]\n]+\\]" needed "${dynamic}")
set(options "-Wl,--push-state,--no-as-needed")
foreach(entry ${needed})
  string(REGEX REPLACE ".*\\[([^]]+)\\]" "\\1" library "${entry}")
  string(APPEND options " -l:${library}")
endforeach()
if(NOT needed)
  message(FATAL_ERROR "${BINARY} needs no shared library; its dynamic section was not read as expected")
endif()
foreach(library ${LATER})
  string(APPEND options " ${library}")
endforeach()
string(APPEND options " -Wl,--pop-state\n")
# Rewritten only when it changes, so an unchanged list does not relink.
file(WRITE ${OUTPUT}.new "${options}")
file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.new)
