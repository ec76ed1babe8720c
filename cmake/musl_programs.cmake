# TCP_MUSL_PROGRAMS: builds server and client once more, with the musl
# toolchain, from the same sources and with the same build type and warning
# settings, for TCP_MUSL_ARCH, in a build of their own (BUILD/musl-programs),
# and makes them the programs under test, with the check of the server's
# seccomp filter built alike (filter_check). The host's own server and client
# are still built: the benchmark runs them beside the musl ones, and the
# install ships them. Programs for another architecture are run under
# qemu-ARCH-static (TCP_PROGRAM_LAUNCHER).
include(ExternalProject)
set(musl_dir ${CMAKE_BINARY_DIR}/musl-programs)
if(CMAKE_GENERATOR MATCHES "Makefiles")
  # Through $(MAKE), the nested build shares the outer build's jobs.
  set(musl_build_command $(MAKE) server client filter_check)
else()
  set(musl_build_command ${CMAKE_COMMAND} --build . --target server client filter_check)
endif()
ExternalProject_Add(musl_programs
  SOURCE_DIR ${PROJECT_SOURCE_DIR}
  BINARY_DIR ${musl_dir}
  CMAKE_ARGS
    -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/linux-musl-clang.cmake
    -DTCP_MUSL_ARCH=${TCP_MUSL_ARCH}
    -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}
    -DCMAKE_COMPILE_WARNING_AS_ERROR=${CMAKE_COMPILE_WARNING_AS_ERROR}
    -DTCP_CONFINE_SURVEY=${TCP_CONFINE_SURVEY}
  BUILD_COMMAND ${musl_build_command}
  # The nested build knows best what is out of date in the shared sources.
  BUILD_ALWAYS ON
  INSTALL_COMMAND ""
  BUILD_BYPRODUCTS ${musl_dir}/bin/tcp-echo-server ${musl_dir}/bin/tcp-echo-client ${musl_dir}/bin/filter_check)
set(TCP_SERVER_PROGRAM ${musl_dir}/bin/tcp-echo-server)
set(TCP_CLIENT_PROGRAM ${musl_dir}/bin/tcp-echo-client)
set(TCP_PROGRAM_TARGETS musl_programs)
set(TCP_FILTER_CHECK_PROGRAM ${musl_dir}/bin/filter_check)
set(TCP_FILTER_CHECK_TARGET musl_programs)
if(NOT TCP_MUSL_ARCH STREQUAL CMAKE_HOST_SYSTEM_PROCESSOR)
  if(TCP_BUILD_BENCH)
    message(FATAL_ERROR "TCP_BUILD_BENCH with ${TCP_MUSL_ARCH} programs: the benchmark measures this machine's own")
  endif()
  find_program(TCP_PROGRAM_LAUNCHER qemu-${TCP_MUSL_ARCH}-static REQUIRED)
endif()
