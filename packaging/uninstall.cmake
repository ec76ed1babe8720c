# Removes the files that the last `cmake --install` of a build tree installed,
# as listed in its install_manifest.txt, then each directory that the install
# created (as record_install_directories.cmake noted them) once it is empty.
# Directories that were there before the install stay, empty or not.
# Both lists hold the paths without DESTDIR, as the install does: an install
# under a DESTDIR is uninstalled with the same DESTDIR in the environment.
# Usage: [DESTDIR=dir] cmake -DMANIFEST=BUILD/install_manifest.txt
#              -DDIRECTORIES=BUILD/install_directories.txt -P uninstall.cmake
if(NOT EXISTS "${MANIFEST}")
  message(FATAL_ERROR "nothing to uninstall: ${MANIFEST} does not exist (it is written by cmake --install)")
endif()
file(STRINGS "${MANIFEST}" files)
foreach(file IN LISTS files)
  set(file "$ENV{DESTDIR}${file}")
  if(EXISTS "${file}" OR IS_SYMLINK "${file}")
    message(STATUS "Removing: ${file}")
    file(REMOVE "${file}")
    if(EXISTS "${file}" OR IS_SYMLINK "${file}")
      message(FATAL_ERROR "could not remove ${file}")
    endif()
  else()
    message(STATUS "Not there: ${file}")
  endif()
endforeach()

if(EXISTS "${DIRECTORIES}")
  file(STRINGS "${DIRECTORIES}" created)
  # Deepest first: a directory's path sorts after its parent's.
  list(SORT created ORDER DESCENDING)
  foreach(dir IN LISTS created)
    set(dir "$ENV{DESTDIR}${dir}")
    if(NOT IS_DIRECTORY "${dir}")
      continue()
    endif()
    file(GLOB left LIST_DIRECTORIES true "${dir}/*" "${dir}/.*")
    if(left)
      message(STATUS "Not empty, so kept: ${dir}")
    else()
      message(STATUS "Removing: ${dir}")
      file(REMOVE_RECURSE "${dir}")
    endif()
  endforeach()
  # Uninstalled: the next install notes its directories afresh.
  file(REMOVE "${DIRECTORIES}")
endif()
