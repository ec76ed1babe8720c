# Install-time step: strips the installed programs when the install was asked
# to strip (`cmake --install --strip`, or CPack with CPACK_STRIP_FILES).
# tcp_strip and tcp_bindir are set by the install rule before this script.
if(NOT CMAKE_INSTALL_DO_STRIP)
  return()
endif()
if(NOT tcp_strip)
  message(FATAL_ERROR "no strip program was found at configure time (CMAKE_STRIP)")
endif()
if(IS_ABSOLUTE "${tcp_bindir}")
  set(dir "$ENV{DESTDIR}${tcp_bindir}")
else()
  set(dir "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${tcp_bindir}")
endif()
foreach(program tcp-echo-server tcp-echo-client)
  message(STATUS "Stripping: ${dir}/${program}")
  # As Debian's dh_strip does: the symbols, and the compiler's notes.
  execute_process(COMMAND "${tcp_strip}" --remove-section=.comment --remove-section=.note "${dir}/${program}"
                  COMMAND_ERROR_IS_FATAL ANY)
endforeach()
