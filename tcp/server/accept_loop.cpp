#include "accept_loop.hpp"

#include "endpoint.hpp"
#include "handle_connection.hpp"
#include "net.hpp"
#include "unique_fd.hpp"

#include <sys/epoll.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <utility>

namespace {

// Descriptors that set-aside peers never take: the standard three, the
// listener, the epoll instance, the connection being taken, and room to
// spare, so that accepting never fails for lack of one because of them.
constexpr long kReserve = 16;

// The most descriptors the table of set-aside peers covers; a peer whose
// descriptor lies beyond it is served at once.
constexpr long kMostDescriptors = 1L << 20;

constexpr int kEventBatch = 256;

// One descriptor's place among the set-aside peers: when its time runs out
// (0 while it is not set aside), and its neighbours in the order in which
// they were set aside.
struct Entry {
    std::int64_t deadlineMs;
    int older;
    int newer;
};

// The peers set aside, oldest first. Made on first use, so that a server
// that never sets a peer aside pays nothing for it.
struct SetAside {
    tcp::UniqueFd poller;  // epoll: the listener and every set-aside peer
    Entry* entries = nullptr;
    long size = 0;      // entries, one per descriptor number
    long capacity = 0;  // most peers set aside at once
    long count = 0;
    int oldest = -1;
    int newest = -1;
    bool listenerBlocking = true;
};

// Makes the epoll instance and the table; false when either cannot be had.
bool prepare(SetAside& set, int listener) noexcept {
    if (set.entries != nullptr) return true;
    tcp::UniqueFd poller(::epoll_create1(EPOLL_CLOEXEC));
    if (!poller) return false;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = listener;
    if (::epoll_ctl(poller.get(), EPOLL_CTL_ADD, listener, &event) != 0) return false;
    // Zeroed pages that are touched only as descriptors are used.
    auto* entries = static_cast<Entry*>(std::calloc(static_cast<std::size_t>(set.size), sizeof(Entry)));
    if (entries == nullptr) return false;
    set.entries = entries;
    set.poller = std::move(poller);
    return true;
}

bool isSetAside(const SetAside& set, int fd) noexcept {
    return fd >= 0 && fd < set.size && set.entries != nullptr && set.entries[fd].deadlineMs != 0;
}

void link(SetAside& set, int fd, std::int64_t deadlineMs) noexcept {
    set.entries[fd] = {deadlineMs, set.newest, -1};
    if (set.newest >= 0) {
        set.entries[set.newest].newer = fd;
    } else {
        set.oldest = fd;
    }
    set.newest = fd;
    ++set.count;
}

void unlink(SetAside& set, int fd) noexcept {
    Entry& entry = set.entries[fd];
    if (entry.older >= 0) {
        set.entries[entry.older].newer = entry.newer;
    } else {
        set.oldest = entry.newer;
    }
    if (entry.newer >= 0) {
        set.entries[entry.newer].older = entry.older;
    } else {
        set.newest = entry.older;
    }
    entry = {0, -1, -1};
    --set.count;
}

// Serves the peer set aside longest: with what it has sent, if anything has
// arrived by now, with zero bytes otherwise. Its close takes it out of the
// epoll instance.
void serveOldest(SetAside& set) noexcept {
    const int fd = set.oldest;
    unlink(set, fd);
    tcp::UniqueFd conn(fd);
    handleConnection(conn, false);
}

// Serves a set-aside peer that epoll reports ready.
void serveReady(SetAside& set, int fd) noexcept {
    if (!isSetAside(set, fd)) return;
    tcp::UniqueFd conn(fd);
    if (handleConnection(conn, true) == Handled::Served) {
        unlink(set, fd);
    } else {
        // Reported ready with nothing to read after all: it waits on.
        conn.release();
    }
}

// Sets conn aside until its peer sends or its time runs out. A peer that
// cannot be set aside is served at once, with zero bytes.
void setAside(SetAside& set, int listener, tcp::UniqueFd conn) noexcept {
    const int fd = conn.get();
    bool ok = set.capacity > 0 && fd < set.size && prepare(set, listener);
    // While peers are set aside, each wake-up takes the pending connections
    // and must stop, not wait, when there are no more.
    if (ok && set.listenerBlocking) {
        ok = tcp::setBlocking(listener, false);
        set.listenerBlocking = !ok;
    }
    if (ok && set.count >= set.capacity) serveOldest(set);
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP;
    event.data.fd = fd;
    if (!ok || ::epoll_ctl(set.poller.get(), EPOLL_CTL_ADD, fd, &event) != 0) {
        handleConnection(conn, false);
        return;
    }
    link(set, conn.release(), tcp::nowMs() + tcp::kPeerTimeoutMs);
}

// Serves conn at once if its request, end or reset is there; sets it aside
// otherwise.
void take(SetAside& set, int listener, tcp::UniqueFd conn) noexcept {
    if (handleConnection(conn, true) == Handled::Served) return;
    setAside(set, listener, std::move(conn));
}

// Takes the connections pending on the non-blocking listener, until there
// are no more or kEventBatch have been taken: a stream of new connections
// must not keep ready and expiring set-aside peers waiting, and the listener
// is reported ready again at once if more are pending. False when accepting
// fails for good.
bool takePending(SetAside& set, int listener) noexcept {
    for (int taken = 0; taken < kEventBatch;) {
        tcp::SocketResult conn = tcp::acceptTcp(listener);
        if (conn.fd) {
            take(set, listener, std::move(conn.fd));
            ++taken;
            continue;
        }
        if (conn.err == EAGAIN || conn.err == EWOULDBLOCK) return true;
        // Out of descriptors all the same (inherited ones, or the system's
        // limit): the peer set aside longest makes room.
        if ((conn.err == EMFILE || conn.err == ENFILE) && set.count > 0) {
            serveOldest(set);
            continue;
        }
        return false;
    }
    return true;
}

// Milliseconds until the oldest set-aside peer's time runs out.
int untilOldestDeadline(const SetAside& set) noexcept {
    // At most kPeerTimeoutMs, since that is how far ahead a deadline is set.
    const std::int64_t left = set.entries[set.oldest].deadlineMs - tcp::nowMs();
    return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

void acceptLoop(int listener, long descriptorLimit) noexcept {
    SetAside set;
    set.size = descriptorLimit < kMostDescriptors ? descriptorLimit : kMostDescriptors;
    set.capacity = set.size - kReserve;
    for (;;) {
        if (set.count == 0 && !set.listenerBlocking) set.listenerBlocking = tcp::setBlocking(listener, true);
        if (set.count == 0 && set.listenerBlocking) {
            // Nobody is set aside: wait in accept, as a plain sequential
            // server does, so that the common path costs no more than one.
            tcp::SocketResult conn = tcp::acceptTcp(listener);
            if (!conn.fd) break;
            take(set, listener, std::move(conn.fd));
            continue;
        }
        // Peers are set aside: wait for any of them or a new connection,
        // until the oldest one's time runs out.
        epoll_event events[kEventBatch];
        const int timeoutMs = set.count > 0 ? untilOldestDeadline(set) : -1;
        const int ready = ::epoll_wait(set.poller.get(), events, kEventBatch, timeoutMs);
        if (ready < 0 && errno != EINTR) break;
        bool listenerReady = false;
        for (int i = 0; i < ready; ++i) {
            const int fd = events[i].data.fd;
            if (fd == listener) {
                listenerReady = true;
            } else {
                serveReady(set, fd);
            }
        }
        // New connections last, so that no descriptor reported in this
        // batch can have been closed and handed to a new connection before
        // its event is seen.
        if (listenerReady && !takePending(set, listener)) break;
        const std::int64_t now = tcp::nowMs();
        while (set.count > 0 && set.entries[set.oldest].deadlineMs <= now) serveOldest(set);
    }
    // The server stops: the peers still set aside get their zero bytes
    // rather than a close with no reply.
    while (set.count > 0) serveOldest(set);
    std::free(set.entries);
}
