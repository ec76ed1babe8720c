# The musl toolchain with musl's headers but without its library directory
# (no -B, no -L): the link takes glibc's crt1.o and libc.a and gives a static
# glibc program. Configuring with it must fail.
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/linux-musl-clang.cmake)
set(CMAKE_EXE_LINKER_FLAGS_INIT "${tcp_musl_target} -static -nostdlib++")
