# Builds the programs with clang against musl, from Debian's clang, musl-dev
# and libc++-dev, for this machine's architecture or, cross, for another
# (TCP_MUSL_ARCH: x86_64 or aarch64, with that architecture's musl-dev, lld,
# and qemu-user-static to run the configure's probe):
#   cmake -S . -B build/musl-programs --toolchain cmake/linux-musl-clang.cmake [-DTCP_MUSL_ARCH=aarch64]
# This builds the programs alone (server and client) and what they install;
# the tests and the benchmark are built with the host's toolchain, against
# these programs, by the musl presets (TCP_MUSL_PROGRAMS).
#
# The programs use only header-only parts of the C++ standard library
# (std::array, std::string_view, ...), so libc++'s headers serve them and no
# C++ run-time library is linked (-nostdlib++). The C library is musl's
# libc.a: the programs are static.
#
# Debian's clang 14, given --target=ARCH-linux-musl alone, still takes
# glibc's headers, crt1.o and libc.a and quietly makes a glibc program. So
# musl's directories are given explicitly: -nostdlibinc drops the system's
# include directories and -isystem puts libc++'s and musl's in their place;
# -B makes the driver take musl's crt1.o, crti.o and crtn.o, and -L finds
# musl's libc.a before glibc's. Configuring checks the result
# (cmake/musl_probe.cmake) and fails if it is not a static musl program.

set(TCP_MUSL_TOOLCHAIN ON)

set(TCP_MUSL_ARCH "${CMAKE_HOST_SYSTEM_PROCESSOR}" CACHE STRING "The programs' architecture: x86_64 or aarch64")
if(NOT TCP_MUSL_ARCH MATCHES "^(x86_64|aarch64)$")
  message(FATAL_ERROR "TCP_MUSL_ARCH is '${TCP_MUSL_ARCH}': x86_64 or aarch64")
endif()
set(TCP_MUSL_INCLUDE_DIR "/usr/include/${TCP_MUSL_ARCH}-linux-musl" CACHE PATH "musl's headers (musl-dev)")
set(TCP_MUSL_LIBRARY_DIR "/usr/lib/${TCP_MUSL_ARCH}-linux-musl" CACHE PATH "musl's libc.a and start files (musl-dev)")
set(TCP_LIBCXX_INCLUDE_DIR "/usr/include/c++/v1" CACHE PATH "libc++'s headers (libc++-dev)")
# The checks that CMake compiles in projects of their own see the same
# directories.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TCP_MUSL_ARCH TCP_MUSL_INCLUDE_DIR TCP_MUSL_LIBRARY_DIR
     TCP_LIBCXX_INCLUDE_DIR)

set(CMAKE_CXX_COMPILER clang++)
set(tcp_musl_target --target=${TCP_MUSL_ARCH}-linux-musl)
# libc++'s headers must come before the C library's, which they wrap.
# _LIBCPP_HAS_MUSL_LIBC tells them that the C library is musl: Debian's libc++
# was configured for glibc. With no C++ run-time library there is nothing to
# throw an exception with, so there are none (the programs use none anyway).
set(CMAKE_CXX_FLAGS_INIT
    "${tcp_musl_target} -nostdlibinc -isystem ${TCP_LIBCXX_INCLUDE_DIR} -isystem ${TCP_MUSL_INCLUDE_DIR} -D_LIBCPP_HAS_MUSL_LIBC -fno-exceptions")
# CMake passes the compile flags to the link as well, where clang would warn
# that -nostdlibinc is unused.
#
# -z norelro: a static musl program never makes its RELRO range read-only
# (musl's static start-up has no step that would; the range stays rw-p in
# /proc/PID/maps), so the linker's RELRO segment protects nothing and only
# starts the writable data on a page of its own: one page fault more in
# every run, which is about 1% of a run of the client.
set(CMAKE_EXE_LINKER_FLAGS_INIT
    "${tcp_musl_target} -static -nostdlib++ -B${TCP_MUSL_LIBRARY_DIR} -L${TCP_MUSL_LIBRARY_DIR} -Wl,-z,norelro -Wno-unused-command-line-argument")

# For another architecture the host's binutils neither link nor strip: lld
# and llvm-strip do both for any. The configure's probe runs under qemu.
if(NOT TCP_MUSL_ARCH STREQUAL CMAKE_HOST_SYSTEM_PROCESSOR)
  set(CMAKE_SYSTEM_NAME Linux)
  set(CMAKE_SYSTEM_PROCESSOR ${TCP_MUSL_ARCH})
  string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " -fuse-ld=lld")
  find_program(CMAKE_STRIP NAMES llvm-strip llvm-strip-14 REQUIRED)
  find_program(CMAKE_CROSSCOMPILING_EMULATOR qemu-${TCP_MUSL_ARCH}-static REQUIRED)
endif()
