#include "accept_loop.hpp"

#include "handle_connection.hpp"
#include "limits.hpp"
#include "net.hpp"
#include "set_aside.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <utility>

namespace {

// The most new connections taken, ready peers seen and expired peers served
// in one wake-up, so that no kind of work holds up the others for long.
constexpr int kBatch = 256;

// What the loop keeps between wake-ups.
struct LoopState {
    int listener;
    SetAside set;
    bool listenerBlocking = true;
    std::int64_t nowMs = 0;  // read once per wake-up
};

// Makes fd block, or not, in the calls that would wait; false on failure.
bool setBlocking(int fd, bool blocking) noexcept {
    int nonBlocking = blocking ? 0 : 1;
    return ::ioctl(fd, FIONBIO, &nonBlocking) == 0;
}

// When conn's peer connected, on the monotonic clock: the kernel's time since
// it last received data, which on a connection that has had none is the time
// since its handshake completed. nowMs when that cannot be read.
std::int64_t connectedAtMs(int conn, std::int64_t nowMs) noexcept {
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(conn, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return nowMs;
    return nowMs - static_cast<std::int64_t>(info.tcpi_last_data_recv);
}

// Serves conn with what its peer has sent by now: zero bytes if nothing.
void serveNow(tcp::UniqueFd conn) noexcept {
    Block block{};
    readRequest(conn.get(), block, 0);
    handleConnection(std::move(conn), block);
}

// Sets conn aside until deadlineMs; false, with conn still the caller's,
// when it cannot be. While peers are set aside the listener does not block,
// so that each wake-up takes the pending connections and stops when there
// are no more. A full set makes room by serving its oldest peer.
bool setAside(LoopState& loop, tcp::UniqueFd& conn, std::int64_t deadlineMs) noexcept {
    if (!hasRoom(loop.set, conn.get())) return false;
    if (loop.listenerBlocking) loop.listenerBlocking = !setBlocking(loop.listener, false);
    if (loop.listenerBlocking) return false;
    if (full(loop.set)) serveNow(takeOldest(loop.set));
    if (!addPeer(loop.set, loop.listener, conn.get(), deadlineMs)) return false;
    conn.release();
    return true;
}

// Serves conn at once if its request, end or reset is there. Otherwise sets
// it aside, or, where there is no room for that, serves it as a plain
// sequential server does: its read waits for the request until its time runs
// out.
void take(LoopState& loop, tcp::UniqueFd conn) noexcept {
    Block block{};
    if (readRequest(conn.get(), block, 0) != Arrival::Nothing) {
        handleConnection(std::move(conn), block);
        return;
    }
    const std::int64_t deadlineMs = connectedAtMs(conn.get(), loop.nowMs) + tcp::kPeerTimeoutMs;
    if (setAside(loop, conn, deadlineMs)) return;
    const std::int64_t left = deadlineMs - loop.nowMs;
    readRequest(conn.get(), block, left > 0 ? static_cast<int>(left) : 0);
    handleConnection(std::move(conn), block);
    loop.nowMs = tcp::nowMs();
}

// Serves a set-aside peer that epoll reports ready, unless it has nothing to
// read after all: then it stays set aside.
void serveReady(SetAside& set, int fd) noexcept {
    if (!isSetAside(set, fd)) return;
    Block block{};
    if (readRequest(fd, block, 0) == Arrival::Nothing) return;
    handleConnection(takePeer(set, fd), block);
}

// Takes up to kBatch of the connections pending on the non-blocking listener;
// the listener is reported ready again at once if more are pending. Out of
// descriptors, the peer set aside longest makes room. False when accepting
// fails for good.
bool takePending(LoopState& loop) noexcept {
    for (int taken = 0; taken < kBatch;) {
        tcp::SocketResult conn = tcp::acceptTcp(loop.listener);
        if (conn.fd) {
            take(loop, std::move(conn.fd));
            ++taken;
            continue;
        }
        if (conn.err == EAGAIN || conn.err == EWOULDBLOCK) return true;
        if ((conn.err == EMFILE || conn.err == ENFILE) && !empty(loop.set)) {
            serveNow(takeOldest(loop.set));
            continue;
        }
        return false;
    }
    return true;
}

// Serves up to kBatch of the peers whose time has run out, with zero bytes
// or whatever has just arrived; the next wait does not wait while more are
// due.
void expireDue(LoopState& loop) noexcept {
    for (int served = 0; served < kBatch && oldestDue(loop.set, loop.nowMs); ++served) {
        serveNow(takeOldest(loop.set));
    }
}

}  // namespace

void acceptLoop(int listener, long descriptorLimit) noexcept {
    // The descriptors below the listener are the ones the server started with.
    LoopState loop{listener, makeSetAside(descriptorLimit, listener + 1)};
    epoll_event events[kBatch];
    for (;;) {
        if (empty(loop.set) && !loop.listenerBlocking) loop.listenerBlocking = setBlocking(listener, true);
        if (empty(loop.set) && loop.listenerBlocking) {
            // Nobody is set aside: wait in accept, as a plain sequential
            // server does, so that the common path costs no more than one.
            tcp::SocketResult conn = tcp::acceptTcp(listener);
            if (!conn.fd) break;
            loop.nowMs = tcp::nowMs();
            take(loop, std::move(conn.fd));
            continue;
        }
        // Wait for a peer or a new connection, until the oldest peer is due
        // by the clock as last read.
        const int ready = waitForEvents(loop.set, events, kBatch, msUntilNextDeadline(loop.set, loop.nowMs));
        if (ready < 0 && errno != EINTR) break;
        loop.nowMs = tcp::nowMs();
        // Dispatch: the peers that have sent, ended or reset.
        bool listenerReady = false;
        for (int i = 0; i < ready; ++i) {
            if (events[i].data.fd == listener) {
                listenerReady = true;
            } else {
                serveReady(loop.set, events[i].data.fd);
            }
        }
        // Accept: after the dispatch, so that no descriptor reported in this
        // batch can have been closed and handed to a new connection before
        // its event is seen.
        if (listenerReady && !takePending(loop)) break;
        // Expire.
        expireDue(loop);
    }
    // The server stops: the peers still set aside get their zero bytes
    // rather than a close with no reply.
    while (!empty(loop.set)) serveNow(takeOldest(loop.set));
}
