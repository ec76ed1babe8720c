// What the measurements share: fresh network namespaces, servers to
// measure, exchanges, and a process's counters.

#include "bench.hpp"

#include "endpoint.hpp"
#include "netns.hpp"

#include <fcntl.h>
#include <linux/perf_event.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace bench {

const char* sideName(Side side) {
    return side == Side::Ours ? "ours" : "baseline";
}

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "bench: %s: %s\n", what, std::strerror(errno));
    std::exit(2);
}

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::vector<double> isolated(const std::function<std::vector<double>()>& work) {
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) die("pipe2");
    const pid_t pid = fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
        close(pipeFds[0]);
        if (netns::enterPrivate() != 0) {
            std::fprintf(stderr, "bench: cannot make a network namespace (run as root)\n");
            _exit(2);
        }
        const std::vector<double> values = work();
        const auto size = static_cast<ssize_t>(values.size() * sizeof(double));
        _exit(write(pipeFds[1], values.data(), static_cast<std::size_t>(size)) == size ? 0 : 2);
    }
    close(pipeFds[1]);
    std::vector<double> values;
    double value = 0;
    while (read(pipeFds[0], &value, sizeof value) == sizeof value) values.push_back(value);
    close(pipeFds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "bench: a measurement failed\n");
        std::exit(2);
    }
    return values;
}

namespace {

// The plainest sequential server: blocking calls, no time limits.
[[noreturn]] void baselineServer(std::uint16_t port) {
    static const char listening[] = "tcp服务端开始监听12000端口...\n";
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
    (void)!write(STDOUT_FILENO, listening, sizeof listening - 1);
    for (;;) {
        const int conn = accept(listener, nullptr, nullptr);
        if (conn < 0) continue;
        (void)!write(STDOUT_FILENO, handling, sizeof handling - 1);
        char buffer[1024] = {};
        (void)!recv(conn, buffer, sizeof buffer, 0);
        (void)!send(conn, buffer, sizeof buffer, MSG_NOSIGNAL);
        (void)!write(STDOUT_FILENO, handled, sizeof handled - 1);
        close(conn);
    }
}

}  // namespace

RunningServer startServer(Side side, std::uint16_t port) {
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
        if (side == Side::Baseline) baselineServer(port);
        execl(SERVER_PROGRAM, SERVER_PROGRAM, static_cast<char*>(nullptr));
        _exit(127);
    }
    close(pipeFds[1]);
    server.out = pipeFds[0];
    char c = 0;
    std::string line;
    while (read(server.out, &c, 1) == 1 && c != '\n') line += c;
    if (line != "tcp服务端开始监听12000端口...") {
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

bool exchangeOnce(std::uint16_t port, bool untilEnd) {
    static const char request[] = "echo data to server ,then to client!!!";
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = tcp::endpointAddress();
    address.sin_port = htons(port);
    bool ok = fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
              send(fd, request, sizeof request - 1, MSG_NOSIGNAL) == sizeof request - 1;
    char reply[1024];
    std::size_t got = 0;
    while (ok && got < sizeof reply) {
        const ssize_t n = recv(fd, reply + got, sizeof reply - got, 0);
        if (n <= 0) ok = false;
        else got += static_cast<std::size_t>(n);
    }
    if (ok && untilEnd) ok = recv(fd, reply, sizeof reply, 0) == 0;
    if (fd >= 0) close(fd);
    return ok;
}

double timedExchanges(int total, int connectors, std::uint16_t port, bool untilEnd) {
    std::atomic<int> failures{0};
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < connectors; ++t) {
        const int share = total / connectors + (t < total % connectors ? 1 : 0);
        threads.emplace_back([share, port, untilEnd, &failures] {
            for (int i = 0; i < share; ++i) {
                if (!exchangeOnce(port, untilEnd)) ++failures;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    const double seconds = secondsSince(start);
    if (failures > 0) {
        std::fprintf(stderr, "bench: %d exchanges failed\n", failures.load());
        _exit(2);
    }
    return seconds;
}

// Nanoseconds that process pid has spent running on a CPU; time a virtual
// machine's host takes away from it is not counted.
double cpuNs(pid_t pid) {
    std::ifstream schedstat("/proc/" + std::to_string(pid) + "/schedstat");
    double ns = -1;
    schedstat >> ns;
    return ns;
}

// A counter of the instructions that process pid executes, in user space and
// (unless userOnly) in the kernel on its behalf; -1 where the machine has no
// such counter. The kernel's share moves with timing: on loopback, whichever
// process sends a packet also runs its receive path.
int instructionCounter(pid_t pid, bool userOnly) {
    perf_event_attr attr{};
    attr.type = PERF_TYPE_HARDWARE;
    attr.size = sizeof attr;
    attr.config = PERF_COUNT_HW_INSTRUCTIONS;
    attr.disabled = 1;
    attr.exclude_hv = 1;
    attr.exclude_kernel = userOnly ? 1 : 0;
    return static_cast<int>(syscall(SYS_perf_event_open, &attr, pid, -1, -1, PERF_FLAG_FD_CLOEXEC));
}

double readCounter(int fd) {
    std::uint64_t value = 0;
    return read(fd, &value, sizeof value) == sizeof value ? static_cast<double>(value) : -1;
}

}  // namespace bench
