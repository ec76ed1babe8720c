#include "activation.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace tcp {
namespace {

constexpr int kPassedListener = 3;

// The value of a variable that holds a decimal number and nothing else; -1
// when it is unset, empty, holds anything else or is too large.
long decimalVariable(const char* name) noexcept {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return -1;
    constexpr long kMost = 1L << 30;
    constexpr long kBase = 10;
    long value = 0;
    for (; *text != '\0'; ++text) {
        if (*text < '0' || *text > '9') return -1;
        value = value * kBase + (*text - '0');
        if (value > kMost) return -1;
    }
    return value;
}

SocketResult refused(const char* call, int err) noexcept {
    return {UniqueFd(), call, err};
}

// Whether fd is a listening IPv4 stream socket bound to address; on a
// mismatch, the call that showed it.
SocketResult checkListener(int fd, const sockaddr_in& address) noexcept {
    int type = 0;
    socklen_t size = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) != 0) return refused("getsockopt", errno);
    if (type != SOCK_STREAM) return refused("getsockopt", ESOCKTNOSUPPORT);
    int listening = 0;
    size = sizeof listening;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0) return refused("getsockopt", errno);
    if (listening == 0) return refused("getsockopt", EINVAL);
    sockaddr_in bound{};
    size = sizeof bound;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &size) != 0) return refused("getsockname", errno);
    if (bound.sin_family != AF_INET) return refused("getsockname", EAFNOSUPPORT);
    if (bound.sin_addr.s_addr != address.sin_addr.s_addr || bound.sin_port != address.sin_port) {
        return refused("getsockname", EADDRNOTAVAIL);
    }
    return {};
}

// Clears the options of a passed listener that would change what the loop
// relies on: TCP_DEFER_ACCEPT holds a silent peer back from accept, so that
// its 10 s would run from its first bytes rather than its connect, and
// SO_RCVTIMEO makes the blocking accept give up while nobody connects.
bool clearListenerOptions(int fd) noexcept {
    const int noDeferral = 0;
    const timeval noTimeout{};
    return ::setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &noDeferral, sizeof noDeferral) == 0 &&
           ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &noTimeout, sizeof noTimeout) == 0;
}

}  // namespace

SocketResult takePassedListener(const sockaddr_in& address) noexcept {
    const long pid = decimalVariable("LISTEN_PID");
    const long count = decimalVariable("LISTEN_FDS");
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_FDNAMES");
    // Variables for another process (a parent's, inherited) are not ours.
    if (pid != static_cast<long>(::getpid())) return {};
    if (count != 1) return refused("LISTEN_FDS", EINVAL);
    SocketResult mismatch = checkListener(kPassedListener, address);
    if (mismatch.call != nullptr) return mismatch;
    // The loop waits in accept on a blocking listener; the passed one may
    // come non-blocking, and comes without close-on-exec.
    if (::fcntl(kPassedListener, F_SETFD, FD_CLOEXEC) != 0) return refused("fcntl", errno);
    int nonBlocking = 0;
    if (::ioctl(kPassedListener, FIONBIO, &nonBlocking) != 0) return refused("ioctl", errno);
    if (!clearListenerOptions(kPassedListener)) return refused("setsockopt", errno);
    return {UniqueFd(kPassedListener), nullptr, 0};
}

}  // namespace tcp
