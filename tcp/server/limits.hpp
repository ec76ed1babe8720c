// The server's own limits: its listen backlog, its descriptor limit, the
// time it gives a peer and how many silent peers it can set aside.
#pragma once

#include <cstdint>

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

// Bytes that the memory cgroup limits on this process and its ancestors
// leave free now; -1 when no limit applies.
std::int64_t memoryLeft() noexcept;

// Where set-aside peers' descriptors may be (below tableSize) and how many
// of them there may be at once.
struct PeerRoom {
    int tableSize;
    long peers;
};

// The room for set-aside peers under descriptorLimit and with
// memoryLeftBytes (-1: no limit) free, counted before the listener is
// opened: the descriptors open now, wherever their numbers are, and the
// listener's.
PeerRoom peerRoom(long descriptorLimit, std::int64_t memoryLeftBytes) noexcept;

}  // namespace tcp
