// The server's own limits: its listen backlog, its descriptor limit, the
// time it gives a peer and how many silent peers it can set aside.
#pragma once

#include <limits.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tcp {

// How long a peer that has sent nothing is given, counted from its connect;
// also how long the server waits for room each time a reply cannot be sent.
inline constexpr int kPeerTimeoutMs = 10'000;

// Sets this process's timer slack to the kernel's default of 50 us, so that
// the slack a launcher passed on (up to seconds) cannot delay the wake-ups
// that serve peers at their time. A failure leaves the inherited slack.
void setDefaultTimerSlack() noexcept;

inline constexpr const char* kSomaxconnPath = "/proc/sys/net/core/somaxconn";

// The listen backlog that the first line of the file at path gives; 128 when
// the file cannot be read or gives none.
int listenBacklog(const char* path) noexcept;

// Raises the soft limit on open descriptors to the hard one; returns the soft
// limit then in force (the old one if the raise failed, 0 if none can be read).
long raiseDescriptorLimit() noexcept;

// A memory cgroup: the directory of its files, the length of its
// controller's root directory at the front of it, and the names of its limit
// and usage files.
struct MemoryCgroup {
    char dir[PATH_MAX];
    std::size_t rootLength;
    const char* limitFile;
    const char* usageFile;
};

// The memory cgroup that a text in the form of /proc/self/cgroup names: the
// v1 memory controller's where it has one, else the v2 hierarchy's; false
// for neither, or a path too long.
bool memoryCgroupOf(std::string_view procSelfCgroup, MemoryCgroup& group) noexcept;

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
// memoryLeftBytes (-1: no limit) free, less the descriptors open now,
// wherever their numbers are: called once the listener is open.
PeerRoom peerRoom(long descriptorLimit, std::int64_t memoryLeftBytes) noexcept;

}  // namespace tcp
