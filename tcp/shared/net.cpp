#include "net.hpp"

#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

namespace tcp {
namespace {

constexpr int kDialAttempts = 3;

bool setIntOption(int fd, int level, int name, int value) noexcept {
    return ::setsockopt(fd, level, name, &value, sizeof value) == 0;
}

// Waits until fd reports one of events (or an error or hang-up); true then.
// False with errno set on failure, ETIMEDOUT when timeoutMs ran out. An
// interrupted wait resumes with the time that is left.
bool waitReady(int fd, short events, int timeoutMs) noexcept {
    pollfd entry{fd, events, 0};
    const std::int64_t deadline = timeoutMs < 0 ? 0 : nowMs() + timeoutMs;
    int remaining = timeoutMs;
    for (;;) {
        const int ready = ::poll(&entry, 1, remaining);
        if (ready > 0) return true;
        if (ready == 0) {
            errno = ETIMEDOUT;
            return false;
        }
        if (errno != EINTR) return false;
        if (timeoutMs >= 0) {
            const std::int64_t left = deadline - nowMs();
            remaining = left > 0 ? static_cast<int>(left) : 0;
        }
    }
}

// One connection attempt: a fresh non-blocking socket and a connect that is
// waited for until it is decided.
SocketResult connectOnce(const sockaddr_in& address) noexcept {
    UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!sock) return {UniqueFd(), "socket", errno};
    const auto* raw = reinterpret_cast<const sockaddr*>(&address);
    if (::connect(sock.get(), raw, sizeof address) == 0 || errno == EISCONN) {
        return {std::move(sock), nullptr, 0};
    }
    if (errno != EINPROGRESS && errno != EALREADY && errno != EINTR) {
        return {UniqueFd(), "connect", errno};
    }
    for (;;) {
        if (!waitReady(sock.get(), POLLOUT, kNoTimeout)) return {UniqueFd(), "poll", errno};
        int pending = 0;
        socklen_t size = sizeof pending;
        if (::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &pending, &size) != 0) {
            return {UniqueFd(), "getsockopt", errno};
        }
        if (pending == 0 || pending == EISCONN) return {std::move(sock), nullptr, 0};
        if (pending != EINPROGRESS && pending != EALREADY && pending != EINTR) {
            return {UniqueFd(), "getsockopt", pending};
        }
    }
}

// Makes the close of fd reset the connection instead of ending it in order,
// so that it leaves no TIME_WAIT behind.
void abortConnection(int fd) noexcept {
    const linger abort{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
}

enum class PeerKind { Other, Self, Unreadable };

// What checkPeer found; with Unreadable, the call that failed and its errno.
struct PeerCheck {
    PeerKind kind = PeerKind::Other;
    const char* call = nullptr;
    int err = 0;
};

// Whether a connected socket is connected to itself: its local address and
// port equal its remote ones. Unreadable when either cannot be read.
PeerCheck checkPeer(int fd) noexcept {
    sockaddr_in local{};
    sockaddr_in remote{};
    socklen_t localSize = sizeof local;
    socklen_t remoteSize = sizeof remote;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize) != 0) {
        return {PeerKind::Unreadable, "getsockname", errno};
    }
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remoteSize) != 0) {
        return {PeerKind::Unreadable, "getpeername", errno};
    }
    const bool self = local.sin_port == remote.sin_port && local.sin_addr.s_addr == remote.sin_addr.s_addr;
    return {self ? PeerKind::Self : PeerKind::Other, nullptr, 0};
}

}  // namespace

std::int64_t nowMs() noexcept {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    constexpr std::int64_t kMsPerSecond = 1000;
    constexpr std::int64_t kNsPerMs = 1'000'000;
    return static_cast<std::int64_t>(now.tv_sec) * kMsPerSecond + now.tv_nsec / kNsPerMs;
}

SocketResult listenTcp(const sockaddr_in& address, int backlog) noexcept {
    UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!sock) return {UniqueFd(), "socket", errno};
    if (!setIntOption(sock.get(), SOL_SOCKET, SO_REUSEADDR, 1)) return {UniqueFd(), "setsockopt", errno};
    if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return {UniqueFd(), "bind", errno};
    }
    if (::listen(sock.get(), backlog) != 0) return {UniqueFd(), "listen", errno};
    return {std::move(sock), nullptr, 0};
}

SocketResult acceptTcp(int listener) noexcept {
    for (;;) {
        // The call itself rather than the C library's accept4: musl's falls
        // back to accept on EINVAL, so that a listener that no longer listens
        // would read as whatever accept gives, EPERM under the server's
        // filter, which does not allow it.
        UniqueFd conn(static_cast<int>(::syscall(SYS_accept4, listener, nullptr, nullptr, SOCK_CLOEXEC)));
        if (conn) {
            setIntOption(conn.get(), IPPROTO_TCP, TCP_NODELAY, 1);
            return {std::move(conn), nullptr, 0};
        }
        if (errno != ECONNABORTED && errno != EINTR) return {UniqueFd(), "accept", errno};
    }
}

SocketResult dialTcp(const sockaddr_in& address) noexcept {
    SocketResult result;
    for (int attempt = 1;; ++attempt) {
        result = connectOnce(address);
        bool again = result.err == EADDRNOTAVAIL;
        if (result.fd) {
            const PeerCheck peer = checkPeer(result.fd.get());
            // A socket connected to itself found nothing listening on the
            // port: it is aborted, and counts as a refused attempt. A plain
            // close would leave the connection in TIME_WAIT on the address,
            // where it would keep the next attempt from the port and a
            // server from binding it.
            if (peer.kind == PeerKind::Self) {
                abortConnection(result.fd.get());
                result = {UniqueFd(), "connect", ECONNREFUSED};
            }
            // One that cannot be checked might be connected to itself: it is
            // never used, and on the last attempt its failure is the dial's.
            if (peer.kind == PeerKind::Unreadable) result = {UniqueFd(), peer.call, peer.err};
            again = peer.kind != PeerKind::Other;
        }
        if (!again || attempt == kDialAttempts) break;
        // Closed before the next attempt so that its local port is free again.
        result.fd.reset();
    }
    if (result.fd) setIntOption(result.fd.get(), IPPROTO_TCP, TCP_NODELAY, 1);
    return result;
}

ssize_t readOnce(int fd, void* buf, std::size_t len, int timeoutMs) noexcept {
    // Try first: on the common path the request is already there and no wait
    // is needed at all.
    for (;;) {
        const ssize_t got = ::recv(fd, buf, len, MSG_DONTWAIT);
        if (got >= 0) return got;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        if (timeoutMs == 0) {
            errno = EAGAIN;
            return -1;
        }
        if (!waitReady(fd, POLLIN, timeoutMs)) return -1;
    }
}

ssize_t writeAll(int fd, const void* buf, std::size_t len, int timeoutMs) noexcept {
    const char* next = static_cast<const char*>(buf);
    std::size_t left = len;
    while (left > 0) {
        const ssize_t sent = ::send(fd, next, left, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            next += sent;
            left -= static_cast<std::size_t>(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!waitReady(fd, POLLOUT, timeoutMs)) return -1;
            continue;
        }
        return -1;
    }
    return static_cast<ssize_t>(len);
}

}  // namespace tcp
