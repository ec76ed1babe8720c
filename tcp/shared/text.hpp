// Text of bounded length, built on the stack, for the address and the error
// line: neither program needs the heap to print anything.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace tcp {

struct Text {
    std::array<char, 160> bytes{};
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

// Appends value in decimal, with a leading '-' when negative.
inline void appendDecimal(Text& text, int value) noexcept {
    char digits[12];
    std::size_t count = 0;
    // Worked in the negative range, which holds every int.
    int rest = value < 0 ? value : -value;
    do {
        digits[count++] = static_cast<char>('0' - rest % 10);
        rest /= 10;
    } while (rest != 0);
    if (value < 0) append(text, "-");
    while (count > 0) append(text, std::string_view(&digits[--count], 1));
}

}  // namespace tcp
