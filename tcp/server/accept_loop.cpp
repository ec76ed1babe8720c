#include "accept_loop.hpp"

#include "handle_connection.hpp"
#include "net.hpp"
#include "set_aside.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <utility>

namespace tcp {
namespace {

// The most new connections taken, ready peers seen and expired peers served
// in one wake-up, so that no kind of work holds up the others for long.
constexpr int kBatch = 256;

// How long accepting rests after a failure that says nothing about the
// listener (no memory, a full file table, a firewall's refusal): long enough
// not to spin on a shortage that lasts, short enough that the peers waiting
// meanwhile barely notice one that passes.
constexpr int kAcceptRestMs = 200;

// What the loop keeps between wake-ups. The epoll instance watches the
// listener and the set-aside peers; it is made when the first peer is set
// aside.
struct Loop {
    int listener;
    SetAside set;
    UniqueFd poller;
    bool listenerBlocking = true;
    bool listenerWatched = true;   // whether the epoll instance reports the listener
    std::int64_t restUntilMs = 0;  // accepting rests until then; 0 when it does not
    int expired = 0;               // peers served for their time in this wake-up
};

// Puts fd in blocking mode, or takes it out, unless it is so already;
// whether it is now in that mode.
bool switchBlocking(int fd, bool& blocking, bool wanted) noexcept {
    int nonBlocking = wanted ? 0 : 1;
    if (blocking != wanted && ::ioctl(fd, FIONBIO, &nonBlocking) == 0) blocking = wanted;
    return blocking == wanted;
}

// When conn's peer connected, on the monotonic clock: the kernel's time since
// it last received data, which on a connection that has had none is the time
// since its handshake completed. Now, when that cannot be read.
std::int64_t connectedAtMs(int conn) noexcept {
    tcp_info info{};
    socklen_t size = sizeof info;
    const bool known = ::getsockopt(conn, IPPROTO_TCP, TCP_INFO, &info, &size) == 0;
    return nowMs() - (known ? static_cast<std::int64_t>(info.tcpi_last_data_recv) : 0);
}

// Serves conn with what its peer has sent by now: zero bytes if nothing.
void serveNow(UniqueFd conn) noexcept {
    Block block{};
    readRequest(conn.get(), block, 0);
    handleConnection(std::move(conn), block);
}

// Whether a failed accept says that the listener is gone or unusable, rather
// than that a connection, or a resource, failed for now.
bool listenerBroken(int err) noexcept {
    return err == EBADF || err == ENOTSOCK || err == EINVAL || err == EOPNOTSUPP || err == EFAULT;
}

// Makes accepting rest for kAcceptRestMs from now.
void restAccepting(Loop& loop) noexcept {
    loop.restUntilMs = nowMs() + kAcceptRestMs;
}

// Milliseconds until accepting resumes, 0 when it does not rest; ends the
// rest once it is over, so that the common path compares with 0 only.
int restLeftMs(Loop& loop) noexcept {
    if (loop.restUntilMs == 0) return 0;
    const std::int64_t left = loop.restUntilMs - nowMs();
    if (left > 0) return static_cast<int>(left);
    loop.restUntilMs = 0;
    return 0;
}

// Has the epoll instance report the listener, or stop reporting it, unless
// it does so already (or is not made yet); whether it now does as wanted.
// Left in the wait while accepting rests, the connections pending on it
// would end every wait at once.
bool watchListener(Loop& loop, bool wanted) noexcept {
    if (!loop.poller || loop.listenerWatched == wanted) return true;
    epoll_event listener{wanted ? static_cast<std::uint32_t>(EPOLLIN) : 0U, {.fd = loop.listener}};
    if (::epoll_ctl(loop.poller.get(), EPOLL_CTL_MOD, loop.listener, &listener) != 0) return false;
    loop.listenerWatched = wanted;
    return true;
}

// Has the epoll instance watch fd for input, end or reset; the first time,
// makes it, watching the listener too.
bool watch(Loop& loop, int fd) noexcept {
    if (!loop.poller) {
        UniqueFd poller(::epoll_create1(EPOLL_CLOEXEC));
        epoll_event listener{EPOLLIN, {.fd = loop.listener}};
        if (!poller || ::epoll_ctl(poller.get(), EPOLL_CTL_ADD, loop.listener, &listener) != 0) return false;
        loop.poller = std::move(poller);
    }
    epoll_event peer{EPOLLIN | EPOLLRDHUP, {.fd = fd}};
    return ::epoll_ctl(loop.poller.get(), EPOLL_CTL_ADD, fd, &peer) == 0;
}

// Sets conn aside until deadlineMs; false, with conn still the caller's,
// when it cannot be. While peers are set aside the listener does not block,
// so that each wake-up takes the pending connections and stops when there
// are no more. A full set makes room by serving its oldest peer.
bool setAside(Loop& loop, UniqueFd& conn, std::int64_t deadlineMs) noexcept {
    if (!loop.set.fits(conn.get())) return false;
    if (!switchBlocking(loop.listener, loop.listenerBlocking, false)) return false;
    if (loop.set.full()) serveNow(loop.set.takeOldest());
    if (!watch(loop, conn.get()) || !loop.set.add(conn.get(), deadlineMs)) return false;
    conn.release();
    return true;
}

// Serves conn at once if its request, end or reset is there. Otherwise sets
// it aside, or, where there is no room for that, serves it as a plain
// sequential server does: its read waits for the request until its time runs
// out.
void take(Loop& loop, UniqueFd conn) noexcept {
    Block block{};
    if (readRequest(conn.get(), block, 0)) {
        handleConnection(std::move(conn), block);
        return;
    }
    const std::int64_t deadlineMs = connectedAtMs(conn.get()) + kPeerTimeoutMs;
    if (setAside(loop, conn, deadlineMs)) return;
    const std::int64_t left = deadlineMs - nowMs();
    readRequest(conn.get(), block, left > 0 ? static_cast<int>(left) : 0);
    handleConnection(std::move(conn), block);
}

// Serves the peers whose time has run out by the clock as it reads now, with
// zero bytes or whatever has just arrived, up to kBatch in a wake-up; the
// next wait does not wait while more are due. Called between the other
// pieces of work too, so that none of them holds a due peer up.
void expireDue(Loop& loop) noexcept {
    while (loop.expired < kBatch && loop.set.due(nowMs())) {
        serveNow(loop.set.takeOldest());
        ++loop.expired;
    }
}

// Serves a set-aside peer that epoll reports ready, unless it has nothing to
// read after all: then it stays set aside.
void serveReady(Loop& loop, int fd) noexcept {
    if (!loop.set.contains(fd)) return;
    Block block{};
    if (readRequest(fd, block, 0)) handleConnection(loop.set.take(fd), block);
}

// Takes up to kBatch of the connections pending on the non-blocking listener;
// the listener is reported ready again at once if more are pending. Out of
// the server's own descriptors, the peer set aside longest makes room; any
// other failure that passes makes accepting rest. False when the listener is
// broken.
bool takePending(Loop& loop) noexcept {
    for (int taken = 0; taken < kBatch;) {
        SocketResult conn = acceptTcp(loop.listener);
        if (conn.fd) {
            take(loop, std::move(conn.fd));
            ++taken;
            expireDue(loop);
            continue;
        }
        if (conn.err == EAGAIN || conn.err == EWOULDBLOCK) return true;
        if (listenerBroken(conn.err)) return false;
        if (conn.err == EMFILE && !loop.set.empty()) {
            serveNow(loop.set.takeOldest());
            continue;
        }
        restAccepting(loop);
        return true;
    }
    return true;
}

// Waits in accept on the blocking listener, as a plain sequential server
// does, and serves what it takes; a failure that passes makes accepting rest.
// False when the listener is broken.
bool acceptWaiting(Loop& loop) noexcept {
    SocketResult conn = acceptTcp(loop.listener);
    if (conn.fd) {
        take(loop, std::move(conn.fd));
        return true;
    }
    if (listenerBroken(conn.err)) return false;
    restAccepting(loop);
    return true;
}

// How long the wait for peers and connections may last: until the oldest
// peer is due or, while accepting rests, the rest is over, whichever comes
// first; -1 for neither.
int waitLimitMs(const Loop& loop, int restMs) noexcept {
    const int dueMs = loop.set.msUntilDue(nowMs());
    if (restMs > 0 && (dueMs < 0 || restMs < dueMs)) return restMs;
    return dueMs;
}

// Serves the set-aside peers among the ready events that have sent, ended
// or reset, each followed by the peers due by then; whether the listener is
// among them.
bool dispatch(Loop& loop, const epoll_event* events, int ready) noexcept {
    bool listenerReady = false;
    for (int i = 0; i < ready; ++i) {
        if (events[i].data.fd == loop.listener) {
            listenerReady = true;
        } else {
            serveReady(loop, events[i].data.fd);
            expireDue(loop);
        }
    }
    return listenerReady;
}

}  // namespace

void acceptLoop(int listener, PeerRoom room) noexcept {
    Loop loop{listener, SetAside(room.tableSize, room.peers), UniqueFd()};
    epoll_event events[kBatch];
    for (;;) {
        const int restMs = restLeftMs(loop);
        if (loop.set.empty() && restMs > 0) {
            // Nobody to serve while accepting rests: a wait on no descriptor.
            ::poll(nullptr, 0, restMs);
            continue;
        }
        if (loop.set.empty() && switchBlocking(listener, loop.listenerBlocking, true)) {
            // Nobody is set aside: wait in accept, so that the common path
            // costs no more than one.
            if (!acceptWaiting(loop)) break;
            continue;
        }
        // While accepting rests, the listener is left out of the wait, which
        // ends when accepting resumes. Should the listener not go back in,
        // accepting rests again and it is tried once more then.
        if (!watchListener(loop, restMs == 0) && restMs == 0) {
            restAccepting(loop);
            continue;
        }
        // Wait for a peer or a new connection, until the oldest peer is due
        // or the rest is over.
        const int ready = ::epoll_wait(loop.poller.get(), events, kBatch, waitLimitMs(loop, restMs));
        if (ready < 0 && errno != EINTR) break;
        loop.expired = 0;
        // Dispatch: the peers that have sent, ended or reset.
        const bool listenerReady = dispatch(loop, events, ready);
        // Accept: after the dispatch, so that no descriptor reported in this
        // batch can have been closed and handed to a new connection before
        // its event is seen.
        if (listenerReady && restMs == 0 && !takePending(loop)) break;
        // Expire.
        expireDue(loop);
    }
    // The server stops: the peers still set aside get their zero bytes
    // rather than a close with no reply.
    while (!loop.set.empty()) serveNow(loop.set.takeOldest());
}

}  // namespace tcp
