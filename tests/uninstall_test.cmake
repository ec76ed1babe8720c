# Installs a build tree twice under a scratch directory where some of the
# install's directories exist already (one empty, one holding another
# package's file), uninstalls it, and checks that exactly what was there
# before is left: every installed file and every directory that the install
# created gone, the others kept, empty or not. Then the same with a prefix
# of which nothing exists yet, which must go entirely.
# Usage: cmake -DBUILD_DIR=dir -DWORK_DIR=dir -DPREFIX=/usr/local -P uninstall_test.cmake
# The build tree's own install_manifest.txt and install_directories.txt, if
# any, are put back afterwards.

function(snapshot out)
  file(GLOB_RECURSE entries LIST_DIRECTORIES true RELATIVE "${WORK_DIR}" "${WORK_DIR}/*")
  list(SORT entries)
  set(${out} "${entries}" PARENT_SCOPE)
endfunction()

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${ARGN} failed (${status}):\n${output}")
  endif()
endfunction()

function(expect_same before after what)
  if(NOT before STREQUAL after)
    list(JOIN before "\n    " b)
    list(JOIN after "\n    " a)
    message(FATAL_ERROR "${what}: left\n    ${a}\n  where there was\n    ${b}")
  endif()
endfunction()

set(kept)
foreach(name install_manifest.txt install_directories.txt)
  if(EXISTS "${BUILD_DIR}/${name}")
    file(RENAME "${BUILD_DIR}/${name}" "${BUILD_DIR}/${name}.kept")
    list(APPEND kept ${name})
  endif()
endforeach()

file(REMOVE_RECURSE "${WORK_DIR}")
set(root "${WORK_DIR}/root")
file(MAKE_DIRECTORY "${root}${PREFIX}/bin" "${root}${PREFIX}/share/man/man1")
file(WRITE "${root}${PREFIX}/share/man/man1/other.1" ".Dd another package's page\n")
snapshot(before)

foreach(round 1 2)
  run(${CMAKE_COMMAND} -E env DESTDIR=${root} ${CMAKE_COMMAND} --install "${BUILD_DIR}")
endforeach()
foreach(file bin/tcp-echo-server bin/tcp-echo-client share/man/man1/tcp-echo-server.1.gz share/doc/tcp-echo/copyright)
  if(NOT EXISTS "${root}${PREFIX}/${file}")
    message(FATAL_ERROR "the install made no ${root}${PREFIX}/${file}")
  endif()
endforeach()
run(${CMAKE_COMMAND} -E env DESTDIR=${root} ${CMAKE_COMMAND} --build "${BUILD_DIR}" --target uninstall)
snapshot(after)
expect_same("${before}" "${after}" "uninstall under DESTDIR=${root}")

set(fresh "${WORK_DIR}/fresh/opt/tcp-echo")
snapshot(before)
run(${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${fresh}")
if(NOT EXISTS "${fresh}/bin/tcp-echo-server")
  message(FATAL_ERROR "the install made no ${fresh}/bin/tcp-echo-server")
endif()
run(${CMAKE_COMMAND} --build "${BUILD_DIR}" --target uninstall)
snapshot(after)
expect_same("${before}" "${after}" "uninstall from --prefix ${fresh}")

file(REMOVE_RECURSE "${WORK_DIR}")
file(REMOVE "${BUILD_DIR}/install_manifest.txt" "${BUILD_DIR}/install_directories.txt")
foreach(name IN LISTS kept)
  file(RENAME "${BUILD_DIR}/${name}.kept" "${BUILD_DIR}/${name}")
endforeach()
message(STATUS "uninstall: left what was there before, and nothing else")
