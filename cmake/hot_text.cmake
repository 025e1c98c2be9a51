# Writes the linker script velto links with: the linker's own default script, as this compiler
# drives it, with the sections listed in VELTO_HOT_TEXT_LIST placed first in .text. Keeping them
# inside .text (not in a section of their own) leaves every tool that reads .text as it was.
# Sets <placed> to whether it could: a linker whose default script reads otherwise links as it is.
function(velto_hot_text_script list output placed)
  set(${placed} OFF PARENT_SCOPE)
  set(probe_dir ${CMAKE_BINARY_DIR}/generated/hot_text_probe)
  file(MAKE_DIRECTORY ${probe_dir})
  file(WRITE ${probe_dir}/main.cpp "int main() { return 0; }\n")
  execute_process(
    COMMAND ${CMAKE_CXX_COMPILER} ${probe_dir}/main.cpp -o ${probe_dir}/main -Wl,--verbose
    OUTPUT_VARIABLE verbose
    ERROR_QUIET
    RESULT_VARIABLE failed)
  set(rule "==================================================\n")
  string(FIND "${verbose}" "${rule}" first)
  string(FIND "${verbose}" "${rule}" last REVERSE)
  string(FIND "${verbose}" "\n  .text           :\n  {\n" text_start)
  if(failed OR first EQUAL -1 OR last LESS_EQUAL first OR text_start EQUAL -1)
    message(WARNING "The linker's default script could not be read: velto's code is linked in the default order.")
    return()
  endif()
  string(LENGTH "${rule}" rule_length)
  math(EXPR script_start "${first} + ${rule_length}")
  math(EXPR script_length "${last} - ${script_start}")
  string(SUBSTRING "${verbose}" ${script_start} ${script_length} script)
  string(REPLACE "\n  .text           :\n  {\n" "\n  .text           :\n  {\n    INCLUDE \"${list}\"\n" script "${script}")
  file(WRITE ${output}.tmp "${script}")
  file(COPY_FILE ${output}.tmp ${output} ONLY_IF_DIFFERENT)
  file(REMOVE ${output}.tmp)
  set(${placed} ON PARENT_SCOPE)
endfunction()
