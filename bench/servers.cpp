// The servers measured: ours, started from its program (as shipped, or the
// project's glibc build of it), and the plain sequential baseline compiled
// in here; and how to tell that a server is asleep in a given call.

#include "bench.hpp"

#include "endpoint.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace bench {
namespace {

Programs measured;

// The line a server prints once it listens.
constexpr char kListening[] = "tcp服务端开始监听12000端口...\n";

// The plainest sequential server: blocking calls, and no time limit unless
// peerLimitMs is given, in which case a peer that sends nothing for that
// long gets what the read found (nothing, so 1024 zero bytes). With noDelay
// it also sets TCP_NODELAY on each connection, as ours must.
[[noreturn]] void baselineServer(std::uint16_t port, int peerLimitMs, bool noDelay) {
    static const char handling[] = "tcp服务端开始处理请求...\n";
    static const char handled[] = "tcp服务端开始处理请求完毕...\n";
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address = tcp::endpointAddress();
    address.sin_port = htons(port);
    if (bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 4096) != 0) {
        _exit(2);
    }
    const timeval limit{peerLimitMs / 1000, static_cast<suseconds_t>(peerLimitMs % 1000) * 1000};
    (void)!write(STDOUT_FILENO, kListening, sizeof kListening - 1);
    for (;;) {
        const int conn = accept(listener, nullptr, nullptr);
        if (conn < 0) continue;
        if (noDelay) setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (peerLimitMs > 0) setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        (void)!write(STDOUT_FILENO, handling, sizeof handling - 1);
        char buffer[1024] = {};
        (void)!recv(conn, buffer, sizeof buffer, 0);
        (void)!send(conn, buffer, sizeof buffer, MSG_NOSIGNAL);
        (void)!write(STDOUT_FILENO, handled, sizeof handled - 1);
        close(conn);
    }
}

const char* sideName(Side side) {
    switch (side) {
    case Side::Ours:
        return "ours";
    case Side::Glibc:
        return "ours (glibc build)";
    case Side::Baseline:
        return "baseline";
    case Side::BaselineNoDelay:
        return "baseline with TCP_NODELAY";
    }
    return "";
}

}  // namespace

void usePrograms(const Programs& programs) {
    measured = programs;
}

const Programs& programs() {
    return measured;
}

RunningServer startServer(Side side, std::uint16_t port, int peerLimitMs) {
    const std::string program = side == Side::Glibc ? measured.glibcServer : measured.server;
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) die("pipe2");
    RunningServer server;
    server.pid = fork();
    if (server.pid < 0) die("fork");
    if (server.pid == 0) {
        dup2(pipeFds[1], STDOUT_FILENO);
        // Only the standard three go along, so that the soak counts the
        // server's own descriptors.
        syscall(SYS_close_range, 3u, ~0u, 0u);
        if (side == Side::Baseline || side == Side::BaselineNoDelay) {
            baselineServer(port, peerLimitMs, side == Side::BaselineNoDelay);
        }
        execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(pipeFds[1]);
    server.out = pipeFds[0];
    char c = 0;
    std::string line;
    while (read(server.out, &c, 1) == 1 && c != '\n') line += c;
    if (line + '\n' != kListening) {
        std::fprintf(stderr, "bench: %s server did not start: %s\n", sideName(side), line.c_str());
        _exit(2);
    }
    server.drain = std::thread([fd = server.out] {
        char chunk[65536];
        while (read(fd, chunk, sizeof chunk) > 0) {
        }
    });
    return server;
}

void stopServer(RunningServer& server) {
    kill(server.pid, SIGKILL);
    waitpid(server.pid, nullptr, 0);
    server.drain.join();
    close(server.out);
}

bool waitAsleepIn(pid_t pid, const std::vector<long>& calls, double limitSeconds) {
    const auto start = Clock::now();
    for (;;) {
        const char state = procfs::processState(pid);
        if (state == '\0' || state == 'Z' || state == 'X') return false;
        if (state == 'S' && std::find(calls.begin(), calls.end(), procfs::currentSyscall(pid)) != calls.end()) {
            return true;
        }
        if (secondsSince(start) > limitSeconds) return false;
        sched_yield();
    }
}

void primeSetAside(pid_t pid) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = tcp::endpointAddress();
    if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) die("connect");
    if (!waitAsleepIn(pid, procfs::kReadinessWaits, 5))
        std::fprintf(stderr, "bench: the server set no peer aside to wait on\n");
    char reply[2048];
    std::size_t got = 0;
    ssize_t n = send(fd, tcp::kRequest.data(), tcp::kRequest.size(), MSG_NOSIGNAL);
    while (n > 0 && (n = recv(fd, reply, sizeof reply, 0)) > 0) got += static_cast<std::size_t>(n);
    close(fd);
    if (got != 1024) die("the primed peer's reply");
}

}  // namespace bench
