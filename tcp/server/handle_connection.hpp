#pragma once

#include "unique_fd.hpp"

// Serves one accepted connection: one read of the request, one reply of
// exactly the exchange-buffer size (the bytes read, then zero bytes), and a
// status line before and after. Takes the connection over and closes it on
// return; reports no failure.
void handleConnection(tcp::UniqueFd conn) noexcept;
