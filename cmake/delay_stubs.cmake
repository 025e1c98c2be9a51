# The functions velto calls in the libraries it loads on first use (src/platform/delay_load.hpp):
# LIST (cmake/delay_loaded.txt) names them, under each library, and this script writes their stubs
# from it, checks it against velto's code, or writes it anew.
#
#   MODE=stubs   writes OUTPUT, the C++ source of one stub per listed function, named as the
#                library names it, so that velto's code calls the library as if it were linked.
#                Reads only LIST and the libraries: the stubs compile while velto's code does.
#   MODE=check   compares LIST with the functions of LIBRARIES that ARCHIVE (velto's code) leaves
#                undefined. A stale list costs speed, never the program: a library with a called
#                function the list misses is linked at start, the ordinary way (LINK, a linker
#                response file, names the library files for that), and the check warns, naming the
#                functions missing from the list and those no longer called; then it writes STAMP.
#                With STRICT the same report fails the check instead, which is how CI tells the
#                developers.
#   MODE=update  writes LIST anew from ARCHIVE.
#
#   cmake -DMODE=<mode> -DNM=<nm> -DREADELF=<readelf> -DLIST=<list> "-DLIBRARIES=<lib.so;...>"
#         [-DARCHIVE=<libvelto_core.a>] [-DOUTPUT=<file.cpp>] [-DSTAMP=<file>] [-DLINK=<file>]
#         [-DSTRICT=ON] [-DUPDATE=<command>] -P delay_stubs.cmake
#
# A library is named in LIST by its file's name without "lib" and ".so" (libpcre2-8.so: pcre2-8).
# A stub can stand only for a function: velto's code must not refer to a library's data (a C++
# class's vtable or type information, a global variable), and the build stops when it does: that
# is velto's code at fault, not a stale list.

cmake_minimum_required(VERSION 3.25)

function(run_tool output)
  execute_process(COMMAND ${ARGN} OUTPUT_VARIABLE text RESULT_VARIABLE failed ERROR_VARIABLE errors)
  if(failed)
    list(JOIN ARGN " " command)
    message(FATAL_ERROR "${command} failed: ${errors}")
  endif()
  set(${output} "${text}" PARENT_SCOPE)
endfunction()

function(library_key output file)
  get_filename_component(name ${file} NAME)
  string(REGEX REPLACE "^lib" "" name "${name}")
  string(REGEX REPLACE "\\.(so|a)(\\..*)?$" "" name "${name}")
  set(${output} "${name}" PARENT_SCOPE)
endfunction()

if(NOT UPDATE)
  set(UPDATE "cmake --build <build directory> --target velto_delay_list")
endif()
# The command stands on a line of its own, indented, so that CMake prints it whole, as the README
# gives it.
set(advice "Write it anew from velto's code and commit it:\n    ${UPDATE}")

# The library keys in LIBRARIES' order; for each key K, file_K its file.
set(keys "")
foreach(library ${LIBRARIES})
  library_key(key ${library})
  list(APPEND keys ${key})
  set("file_${key}" ${library})
endforeach()

# Sets export_K_<name> to "<type>;<version>" for each function or object the library of key K
# exports (the version empty when the library does not version it).
macro(read_exports key)
  run_tool(_exported ${NM} -D --defined-only --format=posix ${file_${key}})
  string(REPLACE "\n" ";" _lines "${_exported}")
  foreach(_line ${_lines})
    # name, or name@@VERSION for the default version; name@VERSION (an older one) is not bound.
    if(_line MATCHES "^([^ @]+)(@@([^ ]+))? ([A-Za-z])")
      set("export_${key}_${CMAKE_MATCH_1}" "${CMAKE_MATCH_4};${CMAKE_MATCH_3}")
    endif()
  endforeach()
endmacro()

# Sets listed_K to the functions LIST names under key K, in its order, and list_faults to what in
# LIST names nothing velto loads on first use (each on a line of its own). A missing LIST lists
# nothing, and sets list_missing.
macro(read_list)
  set(list_faults "")
  set(list_missing OFF)
  foreach(key ${keys})
    set("listed_${key}" "")
  endforeach()
  if(EXISTS ${LIST})
    file(STRINGS ${LIST} _lines)
  else()
    set(_lines "")
    set(list_missing ON)
  endif()
  set(_key "")
  set(_known OFF)
  foreach(_line ${_lines})
    string(REGEX REPLACE "#.*" "" _line "${_line}")
    string(STRIP "${_line}" _line)
    if(_line STREQUAL "")
      continue()
    elseif(_line MATCHES "^\\[([^]]+)\\]$")
      set(_key "${CMAKE_MATCH_1}")
      if(_key IN_LIST keys)
        set(_known ON)
      else()
        set(_known OFF)
        string(APPEND list_faults "\n    [${_key}], which is not loaded on first use (${keys})")
      endif()
    elseif(_key STREQUAL "")
      string(APPEND list_faults "\n    ${_line}, before any [library] line")
    elseif(_known)
      list(APPEND "listed_${_key}" "${_line}")
    endif()
  endforeach()
endmacro()

# Sets called_K to the functions of the library of key K that ARCHIVE calls, sorted.
macro(read_called)
  # Each name once, sorted outside: an archive names them by the ten thousand, and a CMake list
  # grows by a copy of itself at each append.
  run_tool(_undefined ${NM} -u --just-symbols ${ARCHIVE} COMMAND sort -u)
  string(REGEX MATCHALL "[^\n]+" _wanted "${_undefined}")
  foreach(key ${keys})
    read_exports(${key})
    set("called_${key}" "")
  endforeach()
  foreach(_name ${_wanted})
    set(_owner "")
    foreach(key ${keys})
      if(DEFINED "export_${key}_${_name}")
        if(NOT _owner STREQUAL "")
          message(FATAL_ERROR "${_name} is defined by two of the libraries loaded on first use: ${_owner} and ${key}")
        endif()
        set(_owner ${key})
      endif()
    endforeach()
    if(NOT _owner STREQUAL "")
      list(APPEND "called_${_owner}" "${_name}")
    endif()
  endforeach()
  foreach(key ${keys})
    list(SORT "called_${key}")
  endforeach()
endmacro()

if(MODE STREQUAL "update")
  read_called()
  set(text "\
# The functions velto's code calls in the libraries it loads on first use (src/platform/delay_load.hpp),
# under each library's name. The build writes a stub for each and stops when this list and the code
# differ; `cmake --build <build directory> --target velto_delay_list` writes it anew.
")
  foreach(key ${keys})
    string(APPEND text "\n[${key}]\n")
    foreach(name ${called_${key}})
      string(APPEND text "${name}\n")
    endforeach()
  endforeach()
  file(WRITE ${LIST} "${text}")
  set(total 0)
  foreach(key ${keys})
    list(LENGTH "called_${key}" n)
    math(EXPR total "${total} + ${n}")
  endforeach()
  message(STATUS "Wrote ${LIST}: ${total} functions")
  return()
endif()

if(MODE STREQUAL "check")
  read_list()
  read_called()
  set(missing "")
  set(stale "")
  set(linked "")
  foreach(key ${keys})
    set(uncovered OFF)
    foreach(name ${called_${key}})
      if(NOT name IN_LIST "listed_${key}")
        string(APPEND missing "\n    [${key}] ${name}")
        set(uncovered ON)
      endif()
    endforeach()
    if(uncovered)
      list(APPEND linked "${file_${key}}")
    endif()
    foreach(name ${listed_${key}})
      if(NOT name IN_LIST "called_${key}")
        string(APPEND stale "\n    [${key}] ${name}")
      endif()
    endforeach()
  endforeach()
  if(LINK AND NOT STRICT)
    # Rewritten only when it changes, so that the same outcome relinks nothing.
    list(JOIN linked "\n" linked_lines)
    file(WRITE ${LINK}.new "${linked_lines}\n")
    file(COPY_FILE ${LINK}.new ${LINK} ONLY_IF_DIFFERENT)
    file(REMOVE ${LINK}.new)
  endif()
  if(NOT missing STREQUAL "" OR NOT stale STREQUAL "" OR NOT list_faults STREQUAL "" OR list_missing)
    if(list_missing)
      set(report "The delay-load list ${LIST} is missing.")
    else()
      set(report "The delay-load list is stale: ${LIST} does not match the functions velto's code calls in \
the libraries it loads on first use.")
    endif()
    if(NOT missing STREQUAL "")
      string(APPEND report " velto works, but loads the libraries of the functions the list misses at start, \
which slows every velto process, until the list is written anew.")
    endif()
    string(APPEND report " ${advice}")
    if(NOT missing STREQUAL "")
      string(APPEND report "\nCalled and not listed (their libraries are linked at start):${missing}")
    endif()
    if(NOT stale STREQUAL "")
      string(APPEND report "\nListed and no longer called:${stale}")
    endif()
    if(NOT list_faults STREQUAL "")
      string(APPEND report "\nNamed in the list and not loaded on first use:${list_faults}")
    endif()
    if(STRICT)
      message(FATAL_ERROR "${report}")
    endif()
    message(WARNING "${report}")
  endif()
  if(STAMP)
    file(TOUCH ${STAMP})
  endif()
  return()
endif()

if(NOT MODE STREQUAL "stubs")
  message(FATAL_ERROR "MODE must be stubs, check or update, not '${MODE}'")
endif()

read_list()
set(strings "")
set(string_length 0)
# Appends a text to the string block and sets <offset> to where it starts.
macro(add_string text offset)
  set(${offset} ${string_length})
  string(APPEND strings "${text}\\000")
  string(LENGTH "${text}" _length)
  math(EXPR string_length "${string_length} + ${_length} + 1")
endmacro()

set(library_offsets "")
set(symbols "")
set(stubs "")
set(count 0)
set(library_index 0)
foreach(key ${keys})
  run_tool(dynamic ${READELF} -d ${file_${key}})
  if(NOT dynamic MATCHES "\\(SONAME\\)[^\n]*\\[([^]\n]+)\\]")
    message(FATAL_ERROR "${file_${key}} names no SONAME; it cannot be loaded on first use")
  endif()
  set(soname "${CMAKE_MATCH_1}")
  add_string("${soname}" offset)
  list(APPEND library_offsets ${offset})

  read_exports(${key})
  foreach(name ${listed_${key}})
    # A name the library does not export, or one listed twice, gets no stub: velto's code does not
    # call it as listed, and the check reports the list as stale.
    if(NOT DEFINED "export_${key}_${name}" OR DEFINED "claimed_${name}")
      continue()
    endif()
    list(GET "export_${key}_${name}" 0 type)
    list(GET "export_${key}_${name}" 1 version)
    set("claimed_${name}" ON)
    if(NOT type MATCHES "^[TWi]$")
      message(FATAL_ERROR "velto's code refers to ${name}, data of ${soname}: a library loaded on first use "
        "can lend only functions. Call it through its functions, or link it at start.")
    endif()
    add_string("${name}" name_offset)
    if(version STREQUAL "")
      set(version_offset "velto::platform::kNoSymbolVersion")
    else()
      # One copy of each version name.
      if(NOT DEFINED "version_at_${version}")
        add_string("${version}" "version_at_${version}")
      endif()
      set(version_offset "${version_at_${version}}")
    endif()
    string(APPEND symbols "    {${name_offset}, ${version_offset}, ${library_index}},  // ${name}\n")
    math(EXPR slot "${count} * 8")
    string(APPEND stubs "\
    .p2align 4
    .globl ${name}
    .hidden ${name}
    .type ${name}, @function
${name}:
    .cfi_startproc
    movq velto_delay_slots+${slot}(%rip), %r11
    testq %r11, %r11
    jz 1f
    jmp *%r11
1:  movl $${count}, %r11d
    jmp velto_delay_first_call
    .cfi_endproc
    .size ${name}, .-${name}
")
    math(EXPR count "${count} + 1")
  endforeach()
  math(EXPR library_index "${library_index} + 1")
endforeach()

if(count EQUAL 0)
  # An empty table still links: the resolver refers to it.
  set(symbols "    {0, 0, 0},\n")
endif()
list(LENGTH LIBRARIES library_count)
list(JOIN library_offsets ", " library_offsets)
set(slot_count ${count})
if(count EQUAL 0)
  set(slot_count 1)
endif()

file(WRITE ${OUTPUT}.new "\
// Written by cmake/delay_stubs.cmake from cmake/delay_loaded.txt and the libraries it names; not
// to be edited.
#include \"platform/delay_load.hpp\"

static_assert(${library_count} <= velto::platform::kMaxDelayLoadedLibraries, \"more libraries than the resolver keeps handles for\");

extern \"C\" {
__attribute__((visibility(\"hidden\"))) void* velto_delay_slots[${slot_count}] = {};
__attribute__((visibility(\"hidden\"))) extern const std::uint32_t velto_delay_symbol_count = ${count};
__attribute__((visibility(\"hidden\"))) extern const char velto_delay_strings[] = \"${strings}\";
__attribute__((visibility(\"hidden\"))) extern const std::uint32_t velto_delay_libraries[] = {${library_offsets}};
__attribute__((visibility(\"hidden\"))) extern const velto::platform::DelaySymbol velto_delay_symbols[] = {
${symbols}};
}

// Each stub jumps through its slot once the slot holds the function; until then it hands its index
// (in r11, which no call passes an argument in) to the first-call path. That path keeps every
// register an argument may be passed in, asks the resolver, and jumps to the function as if the
// caller had called it.
asm(R\"(
    .section .text.velto_delay,\"ax\",@progbits
# Named as its section is, which the hot-text list names: its check finds the section by it.
velto_delay:
${stubs}
    .p2align 4
    .type velto_delay_first_call, @function
velto_delay_first_call:
    .cfi_startproc
    pushq %rbp
    .cfi_def_cfa_offset 16
    .cfi_offset %rbp, -16
    movq %rsp, %rbp
    .cfi_def_cfa_register %rbp
    subq $192, %rsp
    movq %rdi, 0(%rsp)
    movq %rsi, 8(%rsp)
    movq %rdx, 16(%rsp)
    movq %rcx, 24(%rsp)
    movq %r8, 32(%rsp)
    movq %r9, 40(%rsp)
    movq %rax, 48(%rsp)
    movq %r10, 56(%rsp)
    movaps %xmm0, 64(%rsp)
    movaps %xmm1, 80(%rsp)
    movaps %xmm2, 96(%rsp)
    movaps %xmm3, 112(%rsp)
    movaps %xmm4, 128(%rsp)
    movaps %xmm5, 144(%rsp)
    movaps %xmm6, 160(%rsp)
    movaps %xmm7, 176(%rsp)
    movl %r11d, %edi
    call velto_delay_resolve@PLT
    movq %rax, %r11
    movq 0(%rsp), %rdi
    movq 8(%rsp), %rsi
    movq 16(%rsp), %rdx
    movq 24(%rsp), %rcx
    movq 32(%rsp), %r8
    movq 40(%rsp), %r9
    movq 48(%rsp), %rax
    movq 56(%rsp), %r10
    movaps 64(%rsp), %xmm0
    movaps 80(%rsp), %xmm1
    movaps 96(%rsp), %xmm2
    movaps 112(%rsp), %xmm3
    movaps 128(%rsp), %xmm4
    movaps 144(%rsp), %xmm5
    movaps 160(%rsp), %xmm6
    movaps 176(%rsp), %xmm7
    leave
    .cfi_def_cfa %rsp, 8
    jmp *%r11
    .cfi_endproc
    .size velto_delay_first_call, .-velto_delay_first_call
    .text
)\");
")
# Rewritten only when it changes, so that an unchanged list compiles nothing here.
file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.new)
