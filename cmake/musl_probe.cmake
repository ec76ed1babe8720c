# Included when configuring with the musl toolchain
# (linux-musl-clang.cmake). Builds a probe the way the programs are
# built, for their architecture, and stops the configure unless it compiled against musl's and
# libc++'s headers and linked into a static musl program that runs: a
# toolchain that quietly gives a glibc program fails here, not in the
# packages.
include(${CMAKE_CURRENT_LIST_DIR}/check_static_program.cmake)
find_program(TCP_READELF readelf REQUIRED)

set(probe_dir ${CMAKE_BINARY_DIR}/CMakeFiles/musl_probe)
set(probe ${probe_dir}/musl_probe)
file(REMOVE ${probe})
try_compile(probe_built ${probe_dir}/build ${CMAKE_CURRENT_LIST_DIR}/musl_probe.cpp
  CXX_STANDARD 20
  OUTPUT_VARIABLE probe_output
  COPY_FILE ${probe})
if(NOT probe_built)
  message(FATAL_ERROR "The musl toolchain cannot build a musl program here. "
    "Are clang, musl-dev and libc++-dev installed, and is ${TCP_MUSL_INCLUDE_DIR} "
    "where musl's headers are? The compiler said:\n${probe_output}")
endif()
tcp_static_program_faults(faults ${probe} ${TCP_READELF} ${TCP_MUSL_ARCH})
if(faults)
  list(JOIN faults ";\n  " text)
  message(FATAL_ERROR "The musl toolchain gives no static musl program: the probe ${probe}\n  ${text}.\n"
    "Its link took glibc's start files or libc, not those in ${TCP_MUSL_LIBRARY_DIR}.")
endif()
execute_process(COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} ${probe} RESULT_VARIABLE probe_status OUTPUT_VARIABLE probe_printed)
if(NOT probe_status EQUAL 0 OR NOT probe_printed STREQUAL "musl probe\n")
  message(FATAL_ERROR "The musl toolchain's probe ${probe} does not run: status ${probe_status}, output '${probe_printed}'")
endif()
message(STATUS "The musl toolchain gives static musl programs (checked with ${probe})")
