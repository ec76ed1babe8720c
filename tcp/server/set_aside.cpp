/*
 * Keeps waiting descriptors in a doubly linked list threaded through a table indexed by descriptor
 * number, so adding, finding and removing one needs no search. Deadlines never decrease from
 * oldest to newest, so due and msUntilDue look at the oldest entry alone. A nonzero deadline marks
 * an entry as listed.
 */
#include "set_aside.hpp"

#include <unistd.h>

namespace tcp {

SetAside::SetAside(int tableSize, long capacity) noexcept : tableSize_(tableSize), capacity_(capacity) {}

SetAside::~SetAside() {
    // Members are destroyed after this body, so the links stay readable after each close.
    for (int fd = oldest_; fd >= 0; fd = at(fd).newer) ::close(fd);
}

bool SetAside::fits(int fd) const noexcept {
    return capacity_ > 0 && fd >= 0 && fd < tableSize_;
}

bool SetAside::contains(int fd) const noexcept {
    return entries_ && fd >= 0 && fd < tableSize_ && at(fd).deadlineMs != 0;
}

bool SetAside::add(int fd, std::int64_t deadlineMs) noexcept {
    if (!fits(fd) || full()) return false;
    if (!entries_) {
        // Zeroed pages, touched only as descriptors are used.
        void* table = std::calloc(static_cast<std::size_t>(tableSize_), sizeof(Entry));
        if (table == nullptr) return false;
        entries_.reset(static_cast<Entry*>(table));
    }
    // With the newest due at 5000, a deadline of 4990 is stored as 5000.
    if (newest_ >= 0 && deadlineMs < at(newest_).deadlineMs) deadlineMs = at(newest_).deadlineMs;
    // 0 marks a free entry.
    if (deadlineMs < 1) deadlineMs = 1;
    at(fd) = {deadlineMs, newest_, -1};
    if (newest_ >= 0) {
        at(newest_).newer = fd;
    } else {
        oldest_ = fd;
    }
    newest_ = fd;
    ++count_;
    return true;
}

UniqueFd SetAside::take(int fd) noexcept {
    if (!contains(fd)) return {};
    Entry& entry = at(fd);
    if (entry.older >= 0) {
        at(entry.older).newer = entry.newer;
    } else {
        oldest_ = entry.newer;
    }
    if (entry.newer >= 0) {
        at(entry.newer).older = entry.older;
    } else {
        newest_ = entry.older;
    }
    // Clearing the deadline makes contains false, so the number can be added again once reused.
    entry = {0, -1, -1};
    --count_;
    return UniqueFd(fd);
}

UniqueFd SetAside::takeOldest() noexcept {
    // On an empty set oldest_ is -1, which contains rejects.
    return take(oldest_);
}

bool SetAside::due(std::int64_t nowMs) const noexcept {
    return count_ > 0 && at(oldest_).deadlineMs <= nowMs;
}

int SetAside::msUntilDue(std::int64_t nowMs) const noexcept {
    if (count_ == 0) return -1;
    const std::int64_t left = at(oldest_).deadlineMs - nowMs;
    return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace tcp
