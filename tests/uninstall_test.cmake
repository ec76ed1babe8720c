# Installs a build tree and uninstalls it again, in a scratch directory, and
# checks each time that every installed file is gone, that the project's
# own directory (share/doc/tcp-echo) went if it was left empty, and that
# nothing else changed but directories that the install made (bin,
# share/man/man1, ...: shared with other software, so kept). Cases:
#  - a DESTDIR where some of the directories exist (one empty, one holding
#    another package's file, the doc directory holding a file of the
#    user's), installed twice; an uninstall there under a DESTDIR with
#    nothing of it fails, leaving it;
#  - a DESTDIR that does not exist yet, with spaces in it: the install
#    finishes;
#  - a relative DESTDIR: the install takes it from where it runs; the
#    uninstall refuses it, leaving everything, and takes it as an absolute
#    path;
#  - a --prefix of which nothing exists, without DESTDIR.
# Usage: cmake -DBUILD_DIR=dir -DWORK_DIR=dir -DPREFIX=/usr/local -P uninstall_test.cmake
# The build tree's own install_manifest.txt, if any, is put back afterwards.

function(snapshot out)
  file(GLOB_RECURSE entries LIST_DIRECTORIES true RELATIVE "${WORK_DIR}" "${WORK_DIR}/*")
  list(SORT entries)
  set(${out} "${entries}" PARENT_SCOPE)
endfunction()

# Runs a command in WORK_DIR/cwd with DESTDIR as given ("" for none); it
# must succeed, or with EXPECT_FAILURE fail with output matching it. A hang
# fails too.
function(run destdir)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "EXPECT_FAILURE" "")
  execute_process(COMMAND ${CMAKE_COMMAND} -E env "DESTDIR=${destdir}" ${arg_UNPARSED_ARGUMENTS}
                  WORKING_DIRECTORY "${WORK_DIR}/cwd" TIMEOUT 120
                  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(arg_EXPECT_FAILURE)
    if(status EQUAL 0 OR NOT output MATCHES "${arg_EXPECT_FAILURE}")
      message(FATAL_ERROR "DESTDIR='${destdir}' ${arg_UNPARSED_ARGUMENTS}: expected a failure saying "
        "'${arg_EXPECT_FAILURE}', got (${status}):\n${output}")
    endif()
  elseif(NOT status EQUAL 0)
    message(FATAL_ERROR "DESTDIR='${destdir}' ${arg_UNPARSED_ARGUMENTS} failed (${status}):\n${output}")
  endif()
endfunction()

# An install from source has each document once, under the name a source
# install gives it: LICENSE and CHANGELOG.md, not the package's copyright,
# changelog.gz and lintian overrides.
function(expect_installed root)
  foreach(file bin/tcp-echo-server bin/tcp-echo-client share/man/man1/tcp-echo-server.1.gz
               lib/systemd/system/tcp-echo-server.socket share/doc/tcp-echo/README.md
               share/doc/tcp-echo/LICENSE share/doc/tcp-echo/CHANGELOG.md)
    if(NOT EXISTS "${root}/${file}")
      message(FATAL_ERROR "the install made no ${root}/${file}")
    endif()
  endforeach()
  foreach(file share/doc/tcp-echo/copyright share/doc/tcp-echo/changelog.gz share/lintian)
    if(EXISTS "${root}/${file}")
      message(FATAL_ERROR "an install from source made ${root}/${file}")
    endif()
  endforeach()
endfunction()

# Everything in before is still there, and what is new is directories that
# are not the project's own.
function(expect_left before what)
  snapshot(after)
  set(new ${after})
  list(REMOVE_ITEM new ${before})
  set(gone ${before})
  list(REMOVE_ITEM gone ${after})
  set(faults)
  foreach(entry IN LISTS gone)
    list(APPEND faults "gone: ${entry}")
  endforeach()
  foreach(entry IN LISTS new)
    if(NOT IS_DIRECTORY "${WORK_DIR}/${entry}" OR IS_SYMLINK "${WORK_DIR}/${entry}")
      list(APPEND faults "left: ${entry}")
    elseif(entry MATCHES "share/doc/tcp-echo$")
      list(APPEND faults "left, empty: ${entry}")
    endif()
  endforeach()
  if(faults)
    list(JOIN faults "\n  " text)
    message(FATAL_ERROR "${what}:\n  ${text}")
  endif()
endfunction()

set(kept OFF)
if(EXISTS "${BUILD_DIR}/install_manifest.txt")
  file(RENAME "${BUILD_DIR}/install_manifest.txt" "${BUILD_DIR}/install_manifest.txt.kept")
  set(kept ON)
endif()
set(install ${CMAKE_COMMAND} --install "${BUILD_DIR}")
set(uninstall ${CMAKE_COMMAND} --build "${BUILD_DIR}" --target uninstall)

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}/cwd")

set(root "${WORK_DIR}/root")
file(MAKE_DIRECTORY "${root}${PREFIX}/bin")
file(WRITE "${root}${PREFIX}/share/man/man1/other.1" ".Dd another package's page\n")
file(WRITE "${root}${PREFIX}/share/doc/tcp-echo/notes" "the user's\n")
snapshot(before)
run("${root}" ${install})
run("${root}" ${install})
expect_installed("${root}${PREFIX}")
run("${WORK_DIR}/elsewhere" ${uninstall} EXPECT_FAILURE "none of the [0-9]+ files in")
expect_installed("${root}${PREFIX}")
run("${root}" ${uninstall})
expect_left("${before}" "uninstall under DESTDIR=${root}")
file(REMOVE_RECURSE "${root}")

set(absent "${WORK_DIR}/absent dir/stage")
snapshot(before)
run("${absent}" ${install})
expect_installed("${absent}${PREFIX}")
run("${absent}" ${uninstall})
expect_left("${before}" "uninstall under the DESTDIR '${absent}', absent before the install")

snapshot(before)
run(stage ${install})
expect_installed("${WORK_DIR}/cwd/stage${PREFIX}")
run(stage ${uninstall} EXPECT_FAILURE "DESTDIR 'stage' is relative")
expect_installed("${WORK_DIR}/cwd/stage${PREFIX}")
run("${WORK_DIR}/cwd/stage" ${uninstall})
expect_left("${before}" "uninstall under DESTDIR=stage, given as ${WORK_DIR}/cwd/stage")

set(fresh "${WORK_DIR}/fresh/opt/tcp-echo")
snapshot(before)
run("" ${install} --prefix "${fresh}")
expect_installed("${fresh}")
run("" ${uninstall})
expect_left("${before}" "uninstall from --prefix ${fresh}")

file(REMOVE_RECURSE "${WORK_DIR}")
file(REMOVE "${BUILD_DIR}/install_manifest.txt")
if(kept)
  file(RENAME "${BUILD_DIR}/install_manifest.txt.kept" "${BUILD_DIR}/install_manifest.txt")
endif()
message(STATUS "uninstall: every installed file gone, the doc directory if empty, nothing else")
