#pragma once

#include "unique_fd.hpp"

// What handleConnection did with a connection.
enum class Handled {
    Served,      // answered, with its two status lines, and closed
    NothingYet,  // nothing had arrived: left open and unanswered
};

// Serves one accepted connection: one read of what its peer has sent, made
// without waiting; a reply of exactly the exchange-buffer size (the bytes
// read, then zero bytes); and a status line before and after the reply.
// When nothing has arrived yet (no bytes, no end, no reset) and mayDefer is
// true, it prints and sends nothing and returns NothingYet, leaving conn
// open for the caller to come back to later. Otherwise the peer is served (with
// zero bytes when nothing arrived) and conn closed. Reports no failure.
Handled handleConnection(tcp::UniqueFd& conn, bool mayDefer) noexcept;
