// Thin TCP helpers: one verb per function. A helper that fails hands back the
// name of the system call that failed and its error number; none prints.
#pragma once

#include "unique_fd.hpp"

#include <netinet/in.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace tcp {

// A socket, or the call that failed to produce it. On success fd is open,
// call is null and err is 0; on failure fd is empty and err is the errno.
struct SocketResult {
    UniqueFd fd;
    const char* call = nullptr;
    int err = 0;
};

// The listen backlog that the first line of the file at path gives: its
// first blank-separated field read as leading decimal digits. 128 when the
// file cannot be opened or read, or there is no such field, no digits, a
// value of 0, or a value of 16777215 or more; values above 65535 are capped
// at 65535.
int listenBacklog(const char* path) noexcept;

// A close-on-exec IPv4 stream socket with SO_REUSEADDR, bound to address and
// listening with backlog. On failure names "socket", "setsockopt", "bind" or
// "listen", and the partly set up socket is closed.
SocketResult listenTcp(const sockaddr_in& address, int backlog) noexcept;

// The next connection on listener, close-on-exec and with TCP_NODELAY set.
// On a blocking listener waits without limit; on a non-blocking one fails
// with EAGAIN when no connection is pending. Connections that their peer
// aborted before they were taken, and interrupted waits, are passed over.
// Any failure names "accept".
SocketResult acceptTcp(int listener) noexcept;

// Milliseconds on the monotonic clock, for deadlines.
std::int64_t nowMs() noexcept;

// Makes fd block, or not, in the calls that would wait; false on failure.
bool setBlocking(int fd, bool blocking) noexcept;

// A connected, non-blocking, close-on-exec IPv4 stream socket to address,
// with TCP_NODELAY set. A connection that turns out to be to itself, whose
// addresses cannot be read, or an attempt that fails with EADDRNOTAVAIL, is
// tried afresh, three attempts in all. A connection to itself is aborted, so
// that it leaves no TIME_WAIT behind on the address, and never handed back:
// it means that nothing listens, so when the last attempt makes one too, the
// dial fails as "connect" with ECONNREFUSED. Otherwise the last attempt's
// outcome stands. On failure names "socket", "connect", "getsockopt" or
// "poll".
SocketResult dialTcp(const sockaddr_in& address) noexcept;

// One receive of at most len bytes into buf. Waits up to timeoutMs (or
// without limit for kNoTimeout) until data, end of stream or an error is
// there; with a limit of 0 it does not wait at all. Returns the count (0 at
// end of stream), or -1 with errno set (ETIMEDOUT when the limit ran out,
// EAGAIN when nothing was there and it was not to wait).
ssize_t readOnce(int fd, void* buf, std::size_t len, int timeoutMs) noexcept;

// Sends all len bytes, continuing after partial sends and waiting up to
// timeoutMs each time the socket cannot take more. Never raises SIGPIPE.
// Returns len, or -1 with errno set at the first error (ETIMEDOUT when a
// wait ran out).
ssize_t writeAll(int fd, const void* buf, std::size_t len, int timeoutMs) noexcept;

}  // namespace tcp
