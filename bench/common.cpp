// What the measurements share: fresh network namespaces, exchanges, and a
// process's counters.

#include "bench.hpp"

#include "endpoint.hpp"
#include "netns.hpp"

#include <fcntl.h>
#include <linux/perf_event.h>
#include <netinet/in.h>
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

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "bench: %s: %s\n", what, std::strerror(errno));
    std::exit(2);
}

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void isolatedBytes(void* result, std::size_t size, void (*work)(void* context, void* result), void* context) {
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
        std::vector<unsigned char> out(size);
        work(context, out.data());
        _exit(write(pipeFds[1], out.data(), size) == static_cast<ssize_t>(size) ? 0 : 2);
    }
    close(pipeFds[1]);
    auto* bytes = static_cast<unsigned char*>(result);
    std::size_t got = 0;
    for (ssize_t n = 1; got < size && n > 0;) {
        n = read(pipeFds[0], bytes + got, size - got);
        if (n > 0) got += static_cast<std::size_t>(n);
    }
    close(pipeFds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || got != size) {
        std::fprintf(stderr, "bench: a measurement failed\n");
        std::exit(2);
    }
}

bool exchangeOnce(std::uint16_t port, bool untilEnd) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = tcp::endpointAddress();
    address.sin_port = htons(port);
    bool ok = fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
              send(fd, tcp::kRequest.data(), tcp::kRequest.size(), MSG_NOSIGNAL) ==
                  static_cast<ssize_t>(tcp::kRequest.size());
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
