#pragma once

#include "endpoint.hpp"
#include "unique_fd.hpp"

#include <array>

// The exchange buffer: what one read of the request fills from the front,
// and, whole, the reply. Zero-filled when made, so that whatever the read
// does not reach goes out as zero bytes.
using Block = std::array<char, tcp::kBufferSize>;

// What a read of a peer's request found.
enum class Arrival {
    Request,  // bytes, now at the front of the block
    End,      // the peer ended its side having sent nothing
    Failed,   // the connection failed, for instance by a reset
    Nothing,  // nothing yet: no bytes, no end, no error
};

// One read of conn's request into block, waiting up to timeoutMs (0: not at
// all) for something to arrive. On Nothing, End and Failed the block is left
// as it was.
Arrival readRequest(int conn, Block& block, int timeoutMs) noexcept;

// Serves conn with block as its reply: the first status line, the whole
// block, the second status line; then closes conn. Failures of the send are
// not reported: the peer gets what could be sent.
void handleConnection(tcp::UniqueFd conn, const Block& block) noexcept;
