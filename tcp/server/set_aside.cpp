#include "set_aside.hpp"

#include <cerrno>
#include <utility>

namespace {

// Descriptors that set-aside peers never take, beyond those open when the
// server starts: the epoll instance, the connection being taken, and room to
// spare, so that accepting never fails for lack of one because of them.
constexpr long kReserve = 12;

// The most descriptors the table covers; a descriptor beyond it is never set
// aside.
constexpr long kMostDescriptors = 1L << 20;

SetAsideEntry& at(const SetAside& set, int fd) noexcept {
    return set.entries[static_cast<std::size_t>(fd)];
}

// Makes the epoll instance, watching the listener, and the table.
bool prepare(SetAside& set, int listener) noexcept {
    tcp::UniqueFd poller(::epoll_create1(EPOLL_CLOEXEC));
    if (!poller) return false;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = listener;
    if (::epoll_ctl(poller.get(), EPOLL_CTL_ADD, listener, &event) != 0) return false;
    // Zeroed pages, touched only as descriptors are used.
    void* table = std::calloc(static_cast<std::size_t>(set.size), sizeof(SetAsideEntry));
    if (table == nullptr) return false;
    set.entries.reset(static_cast<SetAsideEntry*>(table));
    set.poller = std::move(poller);
    return true;
}

void unlinkEntry(SetAside& set, int fd) noexcept {
    SetAsideEntry& entry = at(set, fd);
    if (entry.older >= 0) {
        at(set, entry.older).newer = entry.newer;
    } else {
        set.oldest = entry.newer;
    }
    if (entry.newer >= 0) {
        at(set, entry.newer).older = entry.older;
    } else {
        set.newest = entry.older;
    }
    entry = {0, -1, -1};
    --set.count;
}

}  // namespace

SetAside makeSetAside(long descriptorLimit, int firstFree) noexcept {
    SetAside set;
    set.size = static_cast<int>(descriptorLimit < kMostDescriptors ? descriptorLimit : kMostDescriptors);
    set.capacity = descriptorLimit - firstFree - kReserve;
    return set;
}

bool hasRoom(const SetAside& set, int fd) noexcept {
    return set.capacity > 0 && fd >= 0 && fd < set.size;
}

bool empty(const SetAside& set) noexcept {
    return set.count == 0;
}

bool full(const SetAside& set) noexcept {
    return set.count > 0 && set.count >= set.capacity;
}

bool isSetAside(const SetAside& set, int fd) noexcept {
    return set.entries && fd >= 0 && fd < set.size && at(set, fd).deadlineMs != 0;
}

bool addPeer(SetAside& set, int listener, int fd, std::int64_t deadlineMs) noexcept {
    if (!hasRoom(set, fd) || full(set)) return false;
    if (!set.entries && !prepare(set, listener)) return false;
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP;
    event.data.fd = fd;
    if (::epoll_ctl(set.poller.get(), EPOLL_CTL_ADD, fd, &event) != 0) return false;
    // Never due before a peer added earlier, so that the list stays in the
    // order of the deadlines; and never 0, which marks a free entry.
    if (set.newest >= 0 && deadlineMs < at(set, set.newest).deadlineMs) {
        deadlineMs = at(set, set.newest).deadlineMs;
    }
    if (deadlineMs < 1) deadlineMs = 1;
    at(set, fd) = {deadlineMs, set.newest, -1};
    if (set.newest >= 0) {
        at(set, set.newest).newer = fd;
    } else {
        set.oldest = fd;
    }
    set.newest = fd;
    ++set.count;
    return true;
}

tcp::UniqueFd takePeer(SetAside& set, int fd) noexcept {
    if (!isSetAside(set, fd)) return {};
    unlinkEntry(set, fd);
    // Its close takes it out of the epoll instance.
    return tcp::UniqueFd(fd);
}

tcp::UniqueFd takeOldest(SetAside& set) noexcept {
    return takePeer(set, set.oldest);
}

bool oldestDue(const SetAside& set, std::int64_t nowMs) noexcept {
    return set.count > 0 && at(set, set.oldest).deadlineMs <= nowMs;
}

int msUntilNextDeadline(const SetAside& set, std::int64_t nowMs) noexcept {
    if (set.count == 0) return -1;
    const std::int64_t left = at(set, set.oldest).deadlineMs - nowMs;
    return left > 0 ? static_cast<int>(left) : 0;
}

int waitForEvents(SetAside& set, epoll_event* events, int most, int timeoutMs) noexcept {
    return ::epoll_wait(set.poller.get(), events, most, timeoutMs);
}
