// System calls per exchange, counted on the server by the kernel's syscall
// tracepoints (perf events attached to the server process alone), so that
// they are exact and cost the server next to nothing: a count, not a time.
// The tracepoints are found in tracefs, mounted in a private mount namespace
// when the machine has not mounted it, so that nothing outside changes.

#include "bench.hpp"

#include "endpoint.hpp"

#include <fcntl.h>
#include <linux/perf_event.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

namespace bench {
namespace {

constexpr const char* kTracing = "/sys/kernel/tracing";

// The calls counted by name. Those that wait for readiness are shared by all
// the connections a wake-up finds ready; accept and accept4 are counted by
// name and, apart, by their successful returns.
constexpr std::array<const char*, 24> kNamed = {
    "accept",  "accept4", "setsockopt", "getsockopt", "recvfrom",   "recvmsg",     "read",         "sendto",
    "sendmsg", "write",   "writev",     "close",      "shutdown",   "fcntl",       "ioctl",        "epoll_ctl",
    "poll",    "ppoll",   "select",     "pselect6",   "epoll_wait", "epoll_pwait", "epoll_pwait2", "clock_gettime"};
constexpr std::array<const char*, 7> kWaits = {"poll",       "ppoll",       "select",      "pselect6",
                                               "epoll_wait", "epoll_pwait", "epoll_pwait2"};

}  // namespace

bool isWaitCall(const std::string& name) {
    return std::find(kWaits.begin(), kWaits.end(), name) != kWaits.end();
}

namespace {

// Makes the syscall tracepoints readable: in a mount namespace of this
// process's own, tracefs is mounted where the machine has not mounted it.
bool tracepointsReachable() {
    const std::string probe = std::string(kTracing) + "/events/raw_syscalls/sys_enter/id";
    if (access(probe.c_str(), R_OK) == 0) return true;
    if (unshare(CLONE_NEWNS) != 0) return false;
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    if (mount("tracefs", kTracing, "tracefs", 0, nullptr) != 0) return false;
    return access(probe.c_str(), R_OK) == 0;
}

// A disabled counter of one tracepoint, hit by process pid alone; filter
// (when not null) keeps only the hits whose fields match it. -1 when the
// tracepoint does not exist or cannot be counted.
int tracepointCounter(pid_t pid, const std::string& event, const char* filter = nullptr) {
    std::ifstream idFile(std::string(kTracing) + "/events/" + event + "/id");
    std::uint64_t id = 0;
    if (!(idFile >> id)) return -1;
    perf_event_attr attr{};
    attr.type = PERF_TYPE_TRACEPOINT;
    attr.size = sizeof attr;
    attr.config = id;
    attr.disabled = 1;
    const auto fd = static_cast<int>(syscall(SYS_perf_event_open, &attr, pid, -1, -1, PERF_FLAG_FD_CLOEXEC));
    if (fd >= 0 && filter != nullptr && ioctl(fd, PERF_EVENT_IOC_SET_FILTER, filter) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Waits until the server is asleep in one of calls; false if it stopped
// running, or was not seen there within limitSeconds.
bool waitAsleepIn(pid_t pid, const std::vector<long>& calls, double limitSeconds) {
    const std::string proc = "/proc/" + std::to_string(pid);
    const auto start = Clock::now();
    for (;;) {
        std::ifstream statFile(proc + "/stat");
        std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
        const std::size_t paren = stat.rfind(')');
        if (paren == std::string::npos || paren + 2 >= stat.size()) return false;
        const char state = stat[paren + 2];
        if (state == 'Z' || state == 'X') return false;
        std::ifstream syscallFile(proc + "/syscall");
        long number = -1;
        if (state == 'S' && (syscallFile >> number) && std::find(calls.begin(), calls.end(), number) != calls.end()) {
            return true;
        }
        if (secondsSince(start) > limitSeconds) return false;
        sched_yield();
    }
}

const std::vector<long> kWaitCalls = {SYS_poll,       SYS_ppoll,       SYS_select,      SYS_pselect6,
                                      SYS_epoll_wait, SYS_epoll_pwait, SYS_epoll_pwait2};

// Waits until the server is asleep waiting for connections: it has finished
// everything it was given.
void waitIdle(pid_t pid) {
    std::vector<long> calls = kWaitCalls;
    calls.push_back(SYS_accept);
    calls.push_back(SYS_accept4);
    if (!waitAsleepIn(pid, calls, 60)) die("the server neither waits nor runs");
}

// One burst: the server is stopped while count peers connect and send their
// request, and is let go once the kernel has every request, so that each
// request is there when its connection is taken. Then each reply is read to
// the server's end of the connection.
void burst(pid_t server, int count) {
    if (kill(server, SIGSTOP) != 0) die("stop the server");
    int status = 0;
    if (waitpid(server, &status, WUNTRACED) != server || !WIFSTOPPED(status)) die("wait for the server to stop");
    static const char request[] = "echo data to server ,then to client!!!";
    const sockaddr_in address = tcp::endpointAddress();
    std::vector<pollfd> peers;
    for (int i = 0; i < count; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) die("socket");
        if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
            die("connect");
        }
        peers.push_back({fd, POLLOUT, 0});
    }
    // Connected (the kernel completes the handshake for the stopped server),
    // then the request, then until the server's side has acknowledged it.
    for (pollfd& peer : peers) {
        if (poll(&peer, 1, -1) != 1 || (peer.revents & POLLOUT) == 0) die("a burst peer did not connect");
        if (send(peer.fd, request, sizeof request - 1, MSG_NOSIGNAL) != sizeof request - 1) die("send");
    }
    for (const pollfd& peer : peers) {
        int unacknowledged = 1;
        while (ioctl(peer.fd, SIOCOUTQ, &unacknowledged) == 0 && unacknowledged > 0) sched_yield();
    }
    if (kill(server, SIGCONT) != 0) die("resume the server");
    // Every reply, to its end.
    std::vector<std::size_t> got(peers.size(), 0);
    std::size_t open = peers.size();
    for (pollfd& peer : peers) peer.events = POLLIN;
    while (open > 0) {
        if (poll(peers.data(), peers.size(), -1) < 0 && errno != EINTR) die("poll");
        for (std::size_t i = 0; i < peers.size(); ++i) {
            if (peers[i].fd < 0 || peers[i].revents == 0) continue;
            char reply[2048];
            const ssize_t n = recv(peers[i].fd, reply, sizeof reply, 0);
            if (n > 0) {
                got[i] += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 || got[i] != 1024) {
                std::fprintf(stderr, "bench: a burst peer got %zu bytes\n", got[i]);
                _exit(2);
            }
            close(peers[i].fd);
            peers[i].fd = -1;
            --open;
        }
    }
}

}  // namespace

void primeSetAside(pid_t pid) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = tcp::endpointAddress();
    if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) die("connect");
    if (!waitAsleepIn(pid, kWaitCalls, 5)) std::fprintf(stderr, "bench: the server set no peer aside to wait on\n");
    static const char request[] = "echo data to server ,then to client!!!";
    char reply[2048];
    std::size_t got = 0;
    ssize_t n = send(fd, request, sizeof request - 1, MSG_NOSIGNAL);
    while (n > 0 && (n = recv(fd, reply, sizeof reply, 0)) > 0) got += static_cast<std::size_t>(n);
    close(fd);
    if (got != 1024) die("the primed peer's reply");
}

const char* loadName(Load load) {
    switch (load) {
    case Load::Sequential:
        return "sequential";
    case Load::Parallel:
        return "8 connectors";
    case Load::Burst:
        return "request there";
    }
    return "";
}

SyscallCount countSyscalls(Side side, Load load, const Options& options) {
    const auto values = isolated([&] {
        if (!tracepointsReachable()) return std::vector<double>{0};
        RunningServer server = startServer(side);
        timedExchanges(500, 1, tcp::kPortNumber, true);  // warm-up
        if (side == Side::Ours) primeSetAside(server.pid);
        waitIdle(server.pid);

        // Laid out as: every call, the accepts that returned a connection,
        // the reads that found nothing (each leaves its connection set
        // aside), the set-aside registrations, then each named call.
        std::vector<int> counters{tracepointCounter(server.pid, "raw_syscalls/sys_enter"),
                                  tracepointCounter(server.pid, "syscalls/sys_exit_accept", "ret >= 0"),
                                  tracepointCounter(server.pid, "syscalls/sys_exit_accept4", "ret >= 0"),
                                  tracepointCounter(server.pid, "syscalls/sys_exit_recvfrom", "ret < 0"),
                                  tracepointCounter(server.pid, "syscalls/sys_enter_epoll_ctl", "op == 1")};
        for (const char* name : kNamed) {
            counters.push_back(tracepointCounter(server.pid, std::string("syscalls/sys_enter_") + name));
        }
        if (counters[0] < 0) {
            stopServer(server);
            return std::vector<double>{0};
        }
        for (const int fd : counters) {
            if (fd >= 0) ioctl(fd, PERF_EVENT_IOC_ENABLE, 0);
        }
        const int exchanges = options.countExchanges;
        switch (load) {
        case Load::Sequential:
            timedExchanges(exchanges, 1, tcp::kPortNumber, true);
            break;
        case Load::Parallel:
            timedExchanges(exchanges, options.connectors, tcp::kPortNumber, true);
            break;
        case Load::Burst:
            for (int done = 0; done < exchanges; done += 250) burst(server.pid, std::min(250, exchanges - done));
            break;
        }
        waitIdle(server.pid);
        std::vector<double> out{1, static_cast<double>(exchanges)};
        for (const int fd : counters) {
            out.push_back(fd >= 0 ? readCounter(fd) : 0);
            if (fd >= 0) close(fd);
        }
        stopServer(server);
        return out;
    });
    SyscallCount count;
    if (values.size() < 2 || values[0] == 0) return count;
    count.counted = true;
    count.exchanges = values[1];
    count.total = values[2];
    count.takenByAccept = values[3];
    count.takenByAccept4 = values[4];
    count.taken = values[3] + values[4];
    count.setAside = values[5];
    count.registrations = values[6];
    constexpr std::size_t kFirstNamed = 7;
    double named = 0;
    double accepts = 0;
    for (std::size_t i = 0; i < kNamed.size(); ++i) {
        const double calls = values[kFirstNamed + i];
        const std::string name = kNamed[i];
        named += calls;
        if (isWaitCall(name)) count.waits += calls;
        if (name == "accept" || name == "accept4") accepts += calls;
        count.byName.emplace_back(name, calls);
    }
    count.acceptsFailed = accepts - count.taken;
    count.byName.emplace_back("other", count.total - named);
    return count;
}

}  // namespace bench
