#pragma once

#include "unique_fd.hpp"

// Serves one accepted connection: one read of the request, one reply of
// exactly the exchange-buffer size (the bytes read, then zero bytes), and a
// status line before and after. A peer known to be silent (see readOnce)
// gives way to the next connection waiting on listener: it is answered with
// zero bytes at once. Takes the connection over and closes it on return;
// reports no failure.
void handleConnection(tcp::UniqueFd conn, int listener) noexcept;
