// Built when configuring with the musl toolchain: it compiles only against
// musl's and libc++'s headers, and must link into a static musl program.
#include <array>
#include <string_view>

#include <unistd.h>

#if defined(__GLIBC__)
#error "glibc's headers are in use, not musl's"
#endif
#if !defined(_LIBCPP_VERSION)
#error "the C++ headers in use are not libc++'s"
#endif

int main() {
    constexpr std::string_view line = "musl probe\n";
    std::array<char, line.size()> text{};
    line.copy(text.data(), text.size());
    return write(STDOUT_FILENO, text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 1;
}
