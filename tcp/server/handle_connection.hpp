#pragma once

#include "endpoint.hpp"
#include "unique_fd.hpp"

#include <array>

namespace tcp {

// The exchange buffer: what one read of the request fills from the front,
// and, whole, the reply. Zero-filled when made, so that whatever the read
// does not reach goes out as zero bytes.
using Block = std::array<char, kBufferSize>;

// One read of conn's request into block, waiting up to timeoutMs (0: not at
// all) for something to arrive. True when the peer can be answered: its
// bytes are now at the front of the block, or it ended its side or the
// connection failed, which leave the block as it was. False when nothing
// has arrived yet.
bool readRequest(int conn, Block& block, int timeoutMs) noexcept;

// Serves conn with block as its reply: the first status line, the whole
// block, the second status line; then closes conn. Failures of the send are
// not reported: the peer gets what could be sent.
void handleConnection(UniqueFd conn, const Block& block) noexcept;

}  // namespace tcp
