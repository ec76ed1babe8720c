// The peers that the server sets aside until they send or their time runs
// out, and the epoll instance that watches them and the listener.
#pragma once

#include "unique_fd.hpp"

#include <sys/epoll.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

// One descriptor's place in the table: when its peer's time runs out (0
// while it is not set aside), and its neighbours in the order in which they
// were set aside.
struct SetAsideEntry {
    std::int64_t deadlineMs;
    int older;
    int newer;
};

struct FreeDeleter {
    void operator()(void* memory) const noexcept { std::free(memory); }
};

// The set-aside peers, oldest first. The epoll instance and the table are
// made when the first peer is added, so that a server that never sets a peer
// aside pays nothing for them, and freed with the set.
//
// The peers form a list in the order they were added, and every deadline is
// a connect time plus the same limit, so the first in is the first due: the
// oldest is both the one to expire next and the one to make room.
struct SetAside {
    tcp::UniqueFd poller;
    std::unique_ptr<SetAsideEntry[], FreeDeleter> entries;
    int size = 0;       // table entries, one per descriptor number
    long capacity = 0;  // most peers set aside at once
    long count = 0;
    int oldest = -1;
    int newest = -1;
};

// An empty set for a process whose descriptor limit is descriptorLimit and
// whose lowest free descriptor, once the listener is open, is firstFree: it
// leaves a reserve of descriptors free for accepting and serving.
SetAside makeSetAside(long descriptorLimit, int firstFree) noexcept;

// Whether fd could be set aside at all: there is room for peers and a place
// for its number in the table.
bool hasRoom(const SetAside& set, int fd) noexcept;

bool empty(const SetAside& set) noexcept;

// Whether the set holds as many peers as it may.
bool full(const SetAside& set) noexcept;

bool isSetAside(const SetAside& set, int fd) noexcept;

// Adds fd, watched for input, end or reset, with its deadline on the
// monotonic clock; the set takes it over. The first add also makes the epoll
// instance, watching listener, and the table. False, and fd left to the
// caller, when there is no room or any of them cannot be had.
bool addPeer(SetAside& set, int listener, int fd, std::int64_t deadlineMs) noexcept;

// Takes fd out of the set and hands it back; empty if it was not set aside.
tcp::UniqueFd takePeer(SetAside& set, int fd) noexcept;

// Takes out the peer set aside longest; the set must not be empty.
tcp::UniqueFd takeOldest(SetAside& set) noexcept;

// Whether the oldest peer's time has run out by nowMs.
bool oldestDue(const SetAside& set, std::int64_t nowMs) noexcept;

// Milliseconds from nowMs until the oldest peer's time runs out (0 when it
// has); -1 when the set is empty.
int msUntilNextDeadline(const SetAside& set, std::int64_t nowMs) noexcept;

// Waits up to timeoutMs (-1: without limit) for the listener or a peer to be
// ready, and fills events; the count, or -1 with errno set. The set must have
// been added to.
int waitForEvents(SetAside& set, epoll_event* events, int most, int timeoutMs) noexcept;
