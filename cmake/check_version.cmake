# Checks every copy of the version against project(VERSION), its one home:
#  - each manual page's .Os line (man/*.1): ".Os tcp-echo VERSION";
#  - the newest entry of packaging/debian-changelog: "tcp-echo (VERSION) ...";
#  - the newest heading of CHANGELOG.md that carries a version,
#    "## [VERSION] - DATE", below at most an Unreleased section;
#  - the package and image names that README.md gives.
# Fails listing every copy that disagrees.
# Usage: cmake -DSOURCE_DIR=dir -DVERSION=x.y.z -P cmake/check_version.cmake
if(NOT SOURCE_DIR OR NOT VERSION)
  message(FATAL_ERROR "usage: cmake -DSOURCE_DIR=dir -DVERSION=x.y.z -P ${CMAKE_CURRENT_LIST_FILE}")
endif()
set(faults)

file(GLOB pages "${SOURCE_DIR}/man/*.1")
if(NOT pages)
  list(APPEND faults "no manual pages in ${SOURCE_DIR}/man")
endif()
foreach(page IN LISTS pages)
  file(STRINGS "${page}" os REGEX "^\\.Os")
  if(NOT os STREQUAL ".Os tcp-echo ${VERSION}")
    list(APPEND faults "${page}: '${os}', not '.Os tcp-echo ${VERSION}'")
  endif()
endforeach()

file(STRINGS "${SOURCE_DIR}/packaging/debian-changelog" entry LIMIT_COUNT 1)
if(NOT entry MATCHES "^tcp-echo \\(([^)]*)\\) " OR NOT CMAKE_MATCH_1 STREQUAL VERSION)
  list(APPEND faults "packaging/debian-changelog: the newest entry is '${entry}', not tcp-echo (${VERSION})")
endif()

file(STRINGS "${SOURCE_DIR}/CHANGELOG.md" headings REGEX "^## ")
set(newest)
foreach(heading IN LISTS headings)
  if(heading MATCHES "^## \\[?Unreleased\\]?$")
    continue()
  endif()
  set(newest "${heading}")
  break()
endforeach()
if(NOT newest MATCHES "^## \\[([^]]+)\\] - [0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]$" OR NOT CMAKE_MATCH_1 STREQUAL VERSION)
  list(APPEND faults "CHANGELOG.md: the newest heading after any Unreleased one is '${newest}', not '## [${VERSION}] - DATE'")
endif()

file(READ "${SOURCE_DIR}/README.md" readme)
string(REGEX MATCHALL "tcp-echo_[^_ ]*_(amd64|arm64)\\.(deb|oci\\.tar)|tcp-echo-[^ ]*-Linux-(x86_64|aarch64)\\.tar\\.gz|tcp-echo:[0-9][0-9.]*[0-9]" names "${readme}")
list(REMOVE_DUPLICATES names)
foreach(name IN LISTS names)
  if(NOT name MATCHES "^tcp-echo_${VERSION}_(amd64|arm64)\\.(deb|oci\\.tar)$"
     AND NOT name MATCHES "^tcp-echo-${VERSION}-Linux-(x86_64|aarch64)\\.tar\\.gz$" AND NOT name STREQUAL "tcp-echo:${VERSION}")
    list(APPEND faults "README.md names the package or image ${name}, not version ${VERSION}")
  endif()
endforeach()

if(faults)
  list(JOIN faults "\n  " text)
  message(FATAL_ERROR "copies of the version that are not ${VERSION} (project(VERSION) in CMakeLists.txt):\n  ${text}")
endif()
list(LENGTH pages page_count)
list(LENGTH names name_count)
message(STATUS "version ${VERSION}: ${page_count} manual pages, the Debian changelog, CHANGELOG.md and ${name_count} package and image names in README.md agree")
