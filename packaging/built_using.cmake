# CPack step, run once the packages are made (CPACK_POST_BUILD_SCRIPTS):
# adds the Built-Using field, CPACK_TCP_BUILT_USING ("musl (= 1.2.3-1)"), to
# the .deb's control file. CPack's DEB generator (3.25) writes a fixed set
# of fields, Built-Using not among them, and takes no field of one's own, so
# dpkg-deb unpacks the .deb and builds it again, owned by root as before.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.deb$")
    continue()
  endif()
  set(tree "${package}.tree")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND dpkg-deb --raw-extract "${package}" "${tree}" COMMAND_ERROR_IS_FATAL ANY)
  file(READ "${tree}/DEBIAN/control" control)
  string(STRIP "${control}" control)
  if(control MATCHES "(^|\n)Built-Using:")
    message(FATAL_ERROR "${package} has a Built-Using field already")
  endif()
  file(WRITE "${tree}/DEBIAN/control" "${control}\nBuilt-Using: ${CPACK_TCP_BUILT_USING}\n")
  execute_process(COMMAND dpkg-deb --root-owner-group -Zgzip --build "${tree}" "${package}"
                  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${tree}")
  message(STATUS "${package}: Built-Using: ${CPACK_TCP_BUILT_USING}")
endforeach()
