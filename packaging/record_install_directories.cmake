# Install-time step, run before anything is installed: records which of the
# install's directories do not exist yet, with each missing parent, so that
# `uninstall` removes the directories that the install created and none that
# were there before (a /usr/local/bin, say, however empty).
# tcp_destinations (the install's destinations, relative to the prefix unless
# absolute) and tcp_install_record (the record, in the build tree) are set by
# the install rule before this script.
set(created)
# A directory that an earlier install from this tree created and that is
# still there is still the install's own, though it exists now.
if(EXISTS "${tcp_install_record}")
  file(STRINGS "${tcp_install_record}" earlier)
  foreach(dir IN LISTS earlier)
    if(IS_DIRECTORY "$ENV{DESTDIR}${dir}")
      list(APPEND created "${dir}")
    endif()
  endforeach()
endif()
foreach(destination IN LISTS tcp_destinations)
  if(NOT IS_ABSOLUTE "${destination}")
    set(destination "${CMAKE_INSTALL_PREFIX}/${destination}")
  endif()
  # Recorded as the manifest records files: without DESTDIR, which the
  # uninstall is given again.
  set(dir "${destination}")
  while(NOT EXISTS "$ENV{DESTDIR}${dir}")
    list(APPEND created "${dir}")
    get_filename_component(dir "${dir}" DIRECTORY)
  endwhile()
endforeach()
list(REMOVE_DUPLICATES created)
list(JOIN created "\n" text)
file(WRITE "${tcp_install_record}" "${text}\n")
