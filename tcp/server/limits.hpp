// The server's own limits: its listen backlog, its descriptor limit and the
// time it gives a peer.
#pragma once

namespace tcp {

// How long a peer that has sent nothing is given, counted from its connect;
// also how long the server waits for room each time a reply cannot be sent.
inline constexpr int kPeerTimeoutMs = 10'000;

inline constexpr const char* kSomaxconnPath = "/proc/sys/net/core/somaxconn";

// The listen backlog that the first line of the file at path gives; 128 when
// the file cannot be read or gives none.
int listenBacklog(const char* path) noexcept;

// Raises the soft limit on open descriptors to the hard one; returns the soft
// limit then in force (the old one if the raise failed, 0 if none can be read).
long raiseDescriptorLimit() noexcept;

}  // namespace tcp
