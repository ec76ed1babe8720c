# Checks that a program is a static musl program, as the packages ship them:
#  - no program interpreter (PT_INTERP): nothing is loaded before it runs;
#  - no dynamic section (PT_DYNAMIC): it is linked statically, and is not
#    even a static-pie that relocates itself;
#  - no GNU ABI note (NT_GNU_ABI_TAG, the .note.ABI-tag section), which
#    glibc's crt1.o puts in every program linked with it;
#  - with ARCH (x86_64 or aarch64), built for that machine.
# Run it as a script:
#   cmake -DPROGRAM=path [-DARCH=aarch64] [-DREADELF=readelf] -P cmake/check_static_program.cmake
# or include it and call tcp_static_program_faults().

# Sets OUT to the list of the ways PROGRAM falls short, empty if none.
# ARGV3, if given, is the architecture it must be built for.
function(tcp_static_program_faults out program readelf)
  set(faults)
  execute_process(COMMAND "${readelf}" --wide --file-header --program-headers --notes "${program}"
                  RESULT_VARIABLE status OUTPUT_VARIABLE headers ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    set(${out} "readelf cannot read it: ${errors}" PARENT_SCOPE)
    return()
  endif()
  if(headers MATCHES "\n +INTERP +[^\n]*\n[^\n]*Requesting program interpreter: ([^]\n]*)")
    list(APPEND faults "it has a program interpreter (PT_INTERP), ${CMAKE_MATCH_1}")
  elseif(headers MATCHES "\n +INTERP ")
    list(APPEND faults "it has a program interpreter (PT_INTERP)")
  endif()
  if(headers MATCHES "\n +DYNAMIC ")
    list(APPEND faults "it is linked dynamically (it has a PT_DYNAMIC segment)")
  endif()
  if(headers MATCHES "NT_GNU_ABI_TAG")
    list(APPEND faults "it carries a GNU ABI note (.note.ABI-tag), as programs linked with glibc do")
  endif()
  # readelf's names for the machines' ELF e_machine.
  set(machine_x86_64 "Advanced Micro Devices X86-64")
  set(machine_aarch64 "AArch64")
  if(ARGC GREATER 3)
    set(machine "${machine_${ARGV3}}")
    if(NOT machine)
      list(APPEND faults "no known ELF machine for the architecture '${ARGV3}'")
    elseif(NOT headers MATCHES "\n +Machine: +([^\n]*)\n" OR NOT CMAKE_MATCH_1 STREQUAL machine)
      list(APPEND faults "it is built for the machine '${CMAKE_MATCH_1}', not ${machine}")
    endif()
  endif()
  set(${out} "${faults}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  if(NOT PROGRAM)
    message(FATAL_ERROR "usage: cmake -DPROGRAM=path [-DREADELF=readelf] -P ${CMAKE_CURRENT_LIST_FILE}")
  endif()
  if(NOT READELF)
    find_program(READELF readelf REQUIRED)
  endif()
  if(NOT EXISTS "${PROGRAM}")
    message(FATAL_ERROR "${PROGRAM} does not exist")
  endif()
  if(ARCH)
    tcp_static_program_faults(faults "${PROGRAM}" "${READELF}" "${ARCH}")
  else()
    tcp_static_program_faults(faults "${PROGRAM}" "${READELF}")
  endif()
  if(faults)
    list(JOIN faults ";\n  " text)
    message(FATAL_ERROR "${PROGRAM} is not a static musl program:\n  ${text}")
  endif()
  set(built_for)
  if(ARCH)
    set(built_for ", built for ${ARCH}")
  endif()
  message(STATUS "${PROGRAM}: static, no program interpreter, no GNU ABI note${built_for}")
endif()
