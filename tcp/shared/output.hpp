// Status lines and error lines.
#pragma once

#include "text.hpp"

#include <sys/uio.h>

#include <array>
#include <cstddef>
#include <string_view>

namespace tcp {

// Writes iov[0..count) to standard output in one unbuffered write, continued
// after a partial or interrupted write until all is out; to do so it advances
// the caller's iov entries in place past what went out. A standard output
// left non-blocking that is full is waited for, as a blocking one would be;
// its flags are never changed. True when all is out; false at another
// failure, where the rest is dropped. A reader that has gone ends the
// process by SIGPIPE.
bool writeStdout(iovec* iov, std::size_t count) noexcept;

// Prints the pieces, joined with nothing between them, and a line feed, as
// one status line. The bytes go out exactly as they stand, zero bytes
// included; nothing is treated as a format. True when the whole line went
// out.
template <typename... Pieces>
bool printLine(const Pieces&... pieces) noexcept {
    std::array<iovec, sizeof...(Pieces) + 1> iov{
        iovec{const_cast<char*>(std::string_view(pieces).data()), std::string_view(pieces).size()}...,
        iovec{const_cast<char*>("\n"), 1}};
    return writeStdout(iov.data(), iov.size());
}

// The lower-case description of an error number from the table of 0 to
// 132, or "errno N" for a number outside it and for its empty entries: 0,
// and 41 and 58, which Linux gives no error of their own.
Text errnoText(int err) noexcept;

// "OP tcp ADDRESS: CALL: TEXT", the line that reports a failed listen or
// dial; for example "listen tcp 127.0.0.1:12000: bind: address already in use".
Text errorLine(std::string_view op, std::string_view address, std::string_view call, int err) noexcept;

}  // namespace tcp
