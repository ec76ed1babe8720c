// The peers that the server sets aside until they send or their time runs
// out: a list in the order they were set aside, indexed by descriptor.
#pragma once

#include "unique_fd.hpp"

#include <cstdint>
#include <cstdlib>
#include <memory>

namespace tcp {

// The set-aside peers, oldest first, and when each one's time runs out.
// Every deadline is a connect time plus the same limit, so the first in is
// the first due: the oldest is both the one to expire next and the one to
// make room. The set owns the peers' descriptors.
class SetAside {
public:
    // A set for at most capacity peers whose descriptors are below
    // tableSize. Its table is allocated by the first add, so that a server
    // that never sets a peer aside pays nothing for it.
    SetAside(int tableSize, long capacity) noexcept;
    SetAside(const SetAside&) = delete;
    SetAside& operator=(const SetAside&) = delete;
    ~SetAside();

    bool empty() const noexcept { return count_ == 0; }
    long count() const noexcept { return count_; }
    // Whether a peer on fd could be set aside at all: the set has room for
    // peers and a place for fd's number.
    bool fits(int fd) const noexcept;
    // Whether the set holds as many peers as it may.
    bool full() const noexcept { return count_ > 0 && count_ >= capacity_; }
    bool contains(int fd) const noexcept;

    // Takes fd over until deadlineMs on the monotonic clock. A deadline
    // earlier than the newest peer's is raised to it, so that the list stays
    // in deadline order. False, and fd left to the caller, when the set is
    // full, fd does not fit or the table cannot be had.
    bool add(int fd, std::int64_t deadlineMs) noexcept;
    // Hands fd back; empty if it was not set aside.
    UniqueFd take(int fd) noexcept;
    // Hands back the peer set aside longest; the set must not be empty.
    UniqueFd takeOldest() noexcept;
    // Whether the oldest peer's time has run out by nowMs.
    bool due(std::int64_t nowMs) const noexcept;
    // Milliseconds from nowMs until the oldest peer is due (0 when it is);
    // -1 when the set is empty.
    int msUntilDue(std::int64_t nowMs) const noexcept;

private:
    // One descriptor's place: its deadline (0 while it is not set aside)
    // and its neighbours in the list.
    struct Entry {
        std::int64_t deadlineMs;
        int older;
        int newer;
    };
    struct FreeDeleter {
        void operator()(void* memory) const noexcept { std::free(memory); }
    };

    Entry& at(int fd) const noexcept { return entries_[static_cast<std::size_t>(fd)]; }

    std::unique_ptr<Entry[], FreeDeleter> entries_;
    int tableSize_;
    long capacity_;
    long count_ = 0;
    int oldest_ = -1;
    int newest_ = -1;
};

}  // namespace tcp
