// The listener that a service manager passes to the server (socket
// activation): LISTEN_PID names the process the descriptors are for,
// LISTEN_FDS their count, and they start at descriptor 3.
#pragma once

#include "net.hpp"

#include <netinet/in.h>

namespace tcp {

// Takes the listener passed to this process, for address, and unsets
// LISTEN_PID, LISTEN_FDS and LISTEN_FDNAMES so that nothing the process
// starts inherits them. Three outcomes:
// - nothing passed (no LISTEN_PID, or one that is not this process's pid):
//   fd empty, call null;
// - the listener: fd open, made blocking and close-on-exec, with
//   TCP_DEFER_ACCEPT and SO_RCVTIMEO cleared;
// - a passing that the server cannot use: fd empty, call and err name what
//   showed it. "LISTEN_FDS", EINVAL: not exactly one descriptor.
//   "getsockopt": descriptor 3 is no socket (its errno), not a stream socket
//   (ESOCKTNOSUPPORT), or not listening (EINVAL, as accept gives on it).
//   "getsockname": not IPv4 (EAFNOSUPPORT), or another address or port
//   (EADDRNOTAVAIL). "fcntl", "ioctl", "setsockopt": it could not be made
//   close-on-exec or blocking, or its options could not be cleared.
SocketResult takePassedListener(const sockaddr_in& address) noexcept;

}  // namespace tcp
