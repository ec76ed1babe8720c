// The server's own limits: its listen backlog, its descriptor limit, the
// time it gives a peer and how many silent peers it can set aside (the
// memory it has for them is read in cgroup.hpp).
#pragma once

#include <cstdint>

namespace tcp {

// How long a peer that has sent nothing is given, counted from its connect;
// also how long the server waits for room each time a reply cannot be sent.
inline constexpr int kPeerTimeoutMs = 10'000;

// Sets this process's timer slack to the kernel's default of 50 us, so that
// the slack a launcher passed on (up to seconds) cannot delay the wake-ups
// that serve peers at their time. A failure leaves the inherited slack.
void setDefaultTimerSlack() noexcept;

inline constexpr const char* kSomaxconnPath = "/proc/sys/net/core/somaxconn";

// The listen backlog that the first field of the file's first line gives,
// read as leading decimal digits and capped at 65535; 128 when the file
// cannot be read, or the field has no digits, is 0, or is 16777215 or more.
int listenBacklog(const char* path) noexcept;

// Raises the soft limit on open descriptors to the hard one; returns the soft
// limit then in force (the old one if the raise failed, 0 if none can be read).
long raiseDescriptorLimit() noexcept;

// Where set-aside peers' descriptors may be (below tableSize) and how many
// of them there may be at once.
struct PeerRoom {
    int tableSize;
    long peers;
};

// The room for set-aside peers under descriptorLimit and with
// memoryLeftBytes (-1: no limit) free, less the descriptors open now,
// wherever their numbers are: called once the listener is open.
PeerRoom peerRoom(long descriptorLimit, std::int64_t memoryLeftBytes) noexcept;

}  // namespace tcp
