// Thin TCP helpers: one verb per function; none prints. A helper that makes
// a socket and fails hands back the name of the system call that failed and
// its error number; readOnce and writeAll return -1 with errno set.
#pragma once

#include "unique_fd.hpp"

#include <netinet/in.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace tcp {

// Passed as a time limit: wait for as long as it takes.
inline constexpr int kNoTimeout = -1;

// A socket, or the call that failed to produce it. On success fd is open,
// call is null and err is 0; on failure fd is empty and err is the errno.
struct SocketResult {
    UniqueFd fd;
    const char* call = nullptr;
    int err = 0;
};

// A close-on-exec IPv4 stream socket with SO_REUSEADDR, bound to address and
// listening with backlog. On failure names "socket", "setsockopt", "bind" or
// "listen".
SocketResult listenTcp(const sockaddr_in& address, int backlog) noexcept;

// The next connection on listener, close-on-exec, with TCP_NODELAY set; on a
// non-blocking listener fails with EAGAIN when none is pending. Connections
// aborted before they were taken, and interrupted waits, are passed over. On
// failure names "accept".
SocketResult acceptTcp(int listener) noexcept;

// A connected, non-blocking, close-on-exec IPv4 stream socket to address,
// with TCP_NODELAY set, in up to three attempts; never one connected to
// itself, nor one whose addresses could not be read to tell. On failure
// names "socket", "connect", "getsockopt", "poll", "getsockname" or
// "getpeername".
SocketResult dialTcp(const sockaddr_in& address) noexcept;

// One receive of at most len bytes into buf, waiting up to timeoutMs
// (kNoTimeout: without limit; 0: not at all) for data, end or an error.
// Returns the count (0 at end of stream), or -1 with errno set: ETIMEDOUT
// when the time ran out, EAGAIN when nothing was there and it was not to
// wait.
ssize_t readOnce(int fd, void* buf, std::size_t len, int timeoutMs) noexcept;

// Sends all len bytes, continuing after partial sends and waiting up to
// timeoutMs each time the socket cannot take more; never raises SIGPIPE.
// Returns len, or -1 with errno set at the first error (ETIMEDOUT when a wait
// ran out).
ssize_t writeAll(int fd, const void* buf, std::size_t len, int timeoutMs) noexcept;

// Milliseconds on the monotonic clock, for deadlines.
std::int64_t nowMs() noexcept;

}  // namespace tcp
