// Text of bounded length, built on the stack, for the address and the error
// line: neither program needs the heap to print anything.
#pragma once

#include <array>
#include <cstddef>
#include <limits>
#include <string_view>

namespace tcp {

// Room for the longest error line: the operation, the address, the call and
// the longest error text, with some to spare.
inline constexpr std::size_t kTextCapacity = 160;

struct Text {
    std::array<char, kTextCapacity> bytes{};
    std::size_t size = 0;

    std::string_view view() const noexcept { return {bytes.data(), size}; }
};

// Appends piece, or as much of it as still fits.
inline void append(Text& text, std::string_view piece) noexcept {
    for (char c : piece) {
        if (text.size == text.bytes.size()) return;
        text.bytes[text.size++] = c;
    }
}

// Appends value in decimal, with a leading '-' when negative. Written out
// rather than with std::to_chars, whose integer form calls into libc++'s
// compiled library, which the programs do not link.
inline void appendDecimal(Text& text, int value) noexcept {
    constexpr int kBase = 10;
    char digits[std::numeric_limits<int>::digits10 + 1];
    std::size_t count = 0;
    // Worked in the negative range, which holds every int.
    int rest = value < 0 ? value : -value;
    do {
        digits[count++] = static_cast<char>('0' - rest % kBase);
        rest /= kBase;
    } while (rest != 0);
    if (value < 0) append(text, "-");
    while (count > 0) append(text, std::string_view(&digits[--count], 1));
}

}  // namespace tcp
