# The musl toolchain as it would be with clang's --target alone, without
# musl's include and library directories: Debian's clang 14 then compiles
# against glibc's headers and links glibc's crt1.o and libc.a. Configuring
# with it must fail.
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/linux-musl-clang.cmake)
set(CMAKE_CXX_FLAGS_INIT "${tcp_musl_target}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${tcp_musl_target} -static -nostdlib++")
