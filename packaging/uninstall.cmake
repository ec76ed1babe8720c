# Removes the files that the last `cmake --install` of a build tree installed,
# as listed in its install_manifest.txt, then the project's own directory
# (OWN_DIRECTORY, share/doc/tcp-echo: relative to the prefix the install
# was given, or absolute) if it is empty. No other directory is touched: the
# others (bin, share/man/man1, ...) may be shared with other software.
# The manifest lists paths without DESTDIR, as the install does: an install
# under a DESTDIR is uninstalled with the same DESTDIR in the environment,
# as an absolute path. A relative one is refused: `cmake --install` took it
# from the directory it ran in, which the build tree cannot know.
# Usage: [DESTDIR=/abs/dir] cmake -DMANIFEST=BUILD/install_manifest.txt
#              -DOWN_DIRECTORY=share/doc/tcp-echo -P uninstall.cmake
cmake_minimum_required(VERSION 3.25)
set(destdir "$ENV{DESTDIR}")
if(NOT destdir STREQUAL "" AND NOT IS_ABSOLUTE "${destdir}")
  message(FATAL_ERROR "DESTDIR '${destdir}' is relative: `cmake --install` took it from the directory it ran in, "
    "which the uninstall cannot know. Give it as an absolute path, as DESTDIR=\"$PWD/${destdir}\" from there.")
endif()
if(NOT EXISTS "${MANIFEST}")
  message(FATAL_ERROR "nothing to uninstall: ${MANIFEST} does not exist (it is written by cmake --install)")
endif()
file(STRINGS "${MANIFEST}" files)
set(removed 0)
set(own)
foreach(file IN LISTS files)
  get_filename_component(dir "${file}" DIRECTORY)
  if((IS_ABSOLUTE "${OWN_DIRECTORY}" AND dir STREQUAL OWN_DIRECTORY) OR dir MATCHES "/${OWN_DIRECTORY}$")
    list(APPEND own "${destdir}${dir}")
  endif()
  set(file "${destdir}${file}")
  if(EXISTS "${file}" OR IS_SYMLINK "${file}")
    message(STATUS "Removing: ${file}")
    file(REMOVE "${file}")
    if(EXISTS "${file}" OR IS_SYMLINK "${file}")
      message(FATAL_ERROR "could not remove ${file}")
    endif()
    math(EXPR removed "${removed} + 1")
  else()
    message(STATUS "Not there: ${file}")
  endif()
endforeach()
list(LENGTH files listed)
if(listed GREATER 0 AND removed EQUAL 0)
  message(FATAL_ERROR "none of the ${listed} files in ${MANIFEST} is there under DESTDIR='${destdir}': "
    "uninstalled already, or installed under another DESTDIR?")
endif()

list(REMOVE_DUPLICATES own)
foreach(dir IN LISTS own)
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
message(STATUS "Uninstalled ${removed} of the ${listed} files")
