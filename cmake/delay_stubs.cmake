# Writes OUTPUT, the C++ source of the stubs through which velto calls the libraries it loads on
# first use (src/platform/delay_load.hpp): one stub for each function that ARCHIVE (velto's code)
# calls and one of LIBRARIES defines, named as the library names it, so that the code calls the
# library as if it were linked.
#   cmake -DNM=<nm> -DREADELF=<readelf> -DARCHIVE=<libvelto_core.a> "-DLIBRARIES=<lib.so;...>"
#         -DOUTPUT=<file.cpp> -P delay_stubs.cmake
# A stub can stand only for a function: velto's code must not refer to a library's data (a C++
# class's vtable or type information, a global variable), and the build stops when it does.

cmake_minimum_required(VERSION 3.25)

function(run_tool output)
  execute_process(COMMAND ${ARGN} OUTPUT_VARIABLE text RESULT_VARIABLE failed ERROR_VARIABLE errors)
  if(failed)
    list(JOIN ARGN " " command)
    message(FATAL_ERROR "${command} failed: ${errors}")
  endif()
  set(${output} "${text}" PARENT_SCOPE)
endfunction()

# What velto's code calls and does not define itself.
run_tool(undefined ${NM} -u --format=posix ${ARCHIVE})
string(REPLACE "\n" ";" lines "${undefined}")
set(wanted "")
foreach(line ${lines})
  if(line MATCHES "^([^ ]+) U")
    list(APPEND wanted "${CMAKE_MATCH_1}")
  endif()
endforeach()
list(REMOVE_DUPLICATES wanted)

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
foreach(library ${LIBRARIES})
  run_tool(dynamic ${READELF} -d ${library})
  if(NOT dynamic MATCHES "\\(SONAME\\)[^\n]*\\[([^]\n]+)\\]")
    message(FATAL_ERROR "${library} names no SONAME; it cannot be loaded on first use")
  endif()
  set(soname "${CMAKE_MATCH_1}")
  add_string("${soname}" offset)
  list(APPEND library_offsets ${offset})

  # The library's functions, looked up by name below: an exported name is a variable here.
  run_tool(exported ${NM} -D --defined-only --format=posix ${library})
  string(REPLACE "\n" ";" lines "${exported}")
  foreach(line ${lines})
    # name, or name@@VERSION for the default version; name@VERSION (an older one) is not bound.
    if(line MATCHES "^([^ @]+)(@@([^ ]+))? ([A-Za-z])")
      set("exported_${CMAKE_MATCH_1}" "${CMAKE_MATCH_4};${CMAKE_MATCH_3}")
    endif()
  endforeach()
  foreach(name ${wanted})
    if(NOT DEFINED "exported_${name}")
      continue()
    endif()
    list(GET "exported_${name}" 0 type)
    list(GET "exported_${name}" 1 version)
    if(DEFINED "claimed_${name}")
      message(FATAL_ERROR "${name} is defined by two of the libraries loaded on first use")
    endif()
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
  foreach(line ${lines})
    if(line MATCHES "^([^ @]+)")
      unset("exported_${CMAKE_MATCH_1}")
    endif()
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
// Written by cmake/delay_stubs.cmake at each build from velto's code and the libraries it loads on
// first use; not to be edited.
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
# Rewritten only when it changes, so that a change elsewhere in velto's code compiles nothing here.
file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.new)
