// Measures server and client as users run them, each figure side by side
// with a minimal baseline measured in the same run:
//   - server throughput, sequential and with 8 connectors at once, against a
//     plain accept/recv/send/close server compiled in here;
//   - client cost, the whole process run many times, against a plain
//     statically linked client;
//   - a soak of one server: descriptors and memory must not grow, and the
//     cost of an exchange must stay flat.
// Every measurement runs in a fresh network namespace, so that no TIME_WAIT
// left by one slows the next. Needs root (for the namespaces).

#include "endpoint.hpp"
#include "netns.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/perf_event.h>
#include <sys/syscall.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    int rounds = 30;
    int exchanges = 2'500;
    int connectors = 8;
    int clientRuns = 300;
    int soak = 100'000;
};

enum class Side { Ours, Baseline };

const char* sideName(Side side) { return side == Side::Ours ? "ours" : "baseline"; }

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "bench: %s: %s\n", what, std::strerror(errno));
    std::exit(2);
}

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A counter of the instructions that process pid executes, in user space and
// (unless userOnly) in the kernel on its behalf; -1 where the machine has no
// such counter. The kernel's share moves with timing: on loopback, whichever
// process sends a packet also runs its receive path.
int instructionCounter(pid_t pid, bool userOnly = false) {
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

// Runs work in a child process inside a fresh network namespace and returns
// the numbers it produced.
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

// The plainest sequential server: blocking calls, no time limits.
[[noreturn]] void baselineServer() {
    static const char listening[] = "tcp服务端开始监听12000端口...\n";
    static const char handling[] = "tcp服务端开始处理请求...\n";
    static const char handled[] = "tcp服务端开始处理请求完毕...\n";
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const sockaddr_in address = tcp::endpointAddress();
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

struct RunningServer {
    pid_t pid = -1;
    int out = -1;
    std::thread drain;
};

// Starts a server with its output on a pipe, waits for its listening line,
// and keeps reading the pipe so that the server never blocks on it.
RunningServer startServer(Side side) {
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
        if (side == Side::Baseline) baselineServer();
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

// One exchange as a peer makes it: connect, send 38 bytes, read all 1024
// bytes of the reply, close.
bool exchangeOnce() {
    static const char request[] = "echo data to server ,then to client!!!";
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = tcp::endpointAddress();
    bool ok = fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
              send(fd, request, sizeof request - 1, MSG_NOSIGNAL) == sizeof request - 1;
    char reply[1024];
    std::size_t got = 0;
    while (ok && got < sizeof reply) {
        const ssize_t n = recv(fd, reply + got, sizeof reply - got, 0);
        if (n <= 0) ok = false;
        else got += static_cast<std::size_t>(n);
    }
    if (fd >= 0) close(fd);
    return ok;
}

// Makes total exchanges from connectors threads at once; returns seconds.
double timedExchanges(int total, int connectors) {
    std::atomic<int> failures{0};
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < connectors; ++t) {
        const int share = total / connectors + (t < total % connectors ? 1 : 0);
        threads.emplace_back([share, &failures] {
            for (int i = 0; i < share; ++i) {
                if (!exchangeOnce()) ++failures;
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

// Exchanges per second of one side's server; the CPU microseconds the server
// ran per exchange; and the instructions it spent per exchange (-1 where
// they cannot be counted).
std::vector<double> throughput(Side side, const Options& options, int connectors) {
    return isolated([&] {
        RunningServer server = startServer(side);
        timedExchanges(500, connectors);  // warm-up
        const int counter = instructionCounter(server.pid);
        if (counter >= 0) ioctl(counter, PERF_EVENT_IOC_ENABLE, 0);
        const double cpuBefore = cpuNs(server.pid);
        const double seconds = timedExchanges(options.exchanges, connectors);
        const double cpu = cpuNs(server.pid) - cpuBefore;
        const double instructions = counter >= 0 ? readCounter(counter) : -1;
        if (counter >= 0) close(counter);
        stopServer(server);
        return std::vector<double>{options.exchanges / seconds, cpu / 1e3 / options.exchanges,
                                   instructions < 0 ? -1 : instructions / options.exchanges};
    });
}

// Mean wall seconds per run of a client program, and its peak RSS in KiB,
// against our server. The runs are started by a small static helper, whose
// own few pages are all that a child carries into exec: the peak RSS that
// the kernel reports for a child counts its image before exec too.
std::vector<double> clientCost(const char* program, int runs) {
    return isolated([&] {
        RunningServer server = startServer(Side::Ours);
        int pipeFds[2];
        if (pipe2(pipeFds, O_CLOEXEC) != 0) die("pipe2");
        const std::string count = std::to_string(runs);
        const pid_t pid = fork();
        if (pid == 0) {
            dup2(pipeFds[1], STDOUT_FILENO);
            execl(SPAWN_PROGRAM, SPAWN_PROGRAM, program, count.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(pipeFds[1]);
        char text[128] = {};
        std::size_t got = 0;
        for (ssize_t n; got + 1 < sizeof text && (n = read(pipeFds[0], text + got, sizeof text - 1 - got)) > 0;) {
            got += static_cast<std::size_t>(n);
        }
        close(pipeFds[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        double meanUs = 0;
        double peakKb = 0;
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || std::sscanf(text, "%lf %lf", &meanUs, &peakKb) != 2) {
            std::fprintf(stderr, "bench: runs of %s failed\n", program);
            _exit(2);
        }
        stopServer(server);
        return std::vector<double>{meanUs / 1e6, peakKb};
    });
}

long openDescriptors(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) return -1;
    long count = 0;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') ++count;
    }
    closedir(dir);
    return count;
}

long residentKb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            long kb = 0;
            status >> kb;
            return kb;
        }
        status.ignore(4096, '\n');
    }
    return -1;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// One round's figure for each side.
struct Pair {
    double ours = 0;
    double base = 0;
    double& of(bool isOurs) { return isOurs ? ours : base; }
};

// One figure across the rounds.
struct Series {
    std::vector<double> ours, base, ratios;
    void add(const Pair& pair) {
        ours.push_back(pair.ours);
        base.push_back(pair.base);
        ratios.push_back(pair.ours / pair.base);
    }
    double ratio() const { return median(ratios); }
};

bool verdict(bool ok, int& missed) {
    if (!ok) ++missed;
    return ok;
}

std::string cell(const std::vector<double>& values, int decimals) {
    const auto [low, high] = std::minmax_element(values.begin(), values.end());
    char text[96];
    std::snprintf(text, sizeof text, "%.*f [%.*f .. %.*f]", decimals, median(values), decimals, *low, decimals, *high);
    return text;
}

void row(const char* what, const Series& series, const char* unit, const char* target, bool ok) {
    const std::string ours = cell(series.ours, 0) + " " + unit;
    const std::string base = cell(series.base, 0) + " " + unit;
    std::printf("| %-25s | %-30s | %-30s | %-27s | %-7s | %-4s |\n", what, ours.c_str(), base.c_str(),
                cell(series.ratios, 3).c_str(), target, ok ? "met" : "MISS");
}

int parseOption(const char* text, const char* name) {
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (*end != '\0' || value <= 0 || value > 100'000'000) {
        std::fprintf(stderr, "bench: bad value for %s: %s\n", name, text);
        std::exit(2);
    }
    return static_cast<int>(value);
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    // Options come in pairs: a flag and its value.
    bool wellFormed = argc % 2 == 1;
    for (int i = 1; wellFormed && i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--rounds") options.rounds = parseOption(argv[i + 1], "--rounds");
        else if (flag == "--exchanges") options.exchanges = parseOption(argv[i + 1], "--exchanges");
        else if (flag == "--client-runs") options.clientRuns = parseOption(argv[i + 1], "--client-runs");
        else if (flag == "--soak") options.soak = parseOption(argv[i + 1], "--soak");
        else wellFormed = false;
    }
    if (!wellFormed) {
        std::fprintf(stderr, "usage: bench [--rounds N] [--exchanges N] [--client-runs N] [--soak N]\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);

    // Both clients are run from fresh copies side by side: how many of a
    // program's pages the kernel maps at each fault depends on how much of
    // the file is in the page cache, so the two must start out alike.
    char scratch[] = "/tmp/tcp-echo-bench-XXXXXX";
    if (mkdtemp(scratch) == nullptr) die("mkdtemp");
    const std::string ourClient = std::string(scratch) + "/client";
    const std::string baseClient = std::string(scratch) + "/baseline_client";
    std::filesystem::copy_file(CLIENT_PROGRAM, ourClient);
    std::filesystem::copy_file(BASELINE_CLIENT_PROGRAM, baseClient);

    // One discarded warm-up round, then paired rounds. Within a round the two
    // sides run back to back, in an order that alternates between rounds, so
    // that the ratio of each pair sees the same machine; the figure is the
    // median of those ratios.
    Series seq, par, cpu, time, rss, insn;
    for (int round = -1; round < options.rounds; ++round) {
        const Side first = round % 2 ? Side::Baseline : Side::Ours;
        const Side second = first == Side::Ours ? Side::Baseline : Side::Ours;
        Pair seqPair, parPair, cpuPair, timePair, rssPair, insnPair;
        for (Side side : {first, second}) {
            const bool ours = side == Side::Ours;
            const auto sequential = throughput(side, options, 1);
            seqPair.of(ours) = sequential[0];
            insnPair.of(ours) = sequential[2];
            const auto parallel = throughput(side, options, options.connectors);
            parPair.of(ours) = parallel[0];
            cpuPair.of(ours) = parallel[1];
            const auto cost = clientCost((ours ? ourClient : baseClient).c_str(), options.clientRuns);
            timePair.of(ours) = cost[0] * 1e6;
            rssPair.of(ours) = cost[1];
        }
        if (round < 0) continue;
        seq.add(seqPair);
        if (insnPair.ours > 0 && insnPair.base > 0) insn.add(insnPair);
        par.add(parPair);
        cpu.add(cpuPair);
        time.add(timePair);
        rss.add(rssPair);
        std::fprintf(stderr,
                     "round %d of %d: sequential %.0f/%.0f, %d connectors %.0f/%.0f ex/s, client %.0f/%.0f us, "
                     "%.0f/%.0f KiB (ours/baseline)\n",
                     round + 1, options.rounds, seqPair.ours, seqPair.base, options.connectors, parPair.ours,
                     parPair.base, timePair.ours, timePair.base, rssPair.ours, rssPair.base);
    }

    // Soak: one server, descriptors and memory after the first 1 000
    // exchanges and after all of them, and the cost of an exchange early and
    // late, in blocks of 1 000: its time, and the instructions the server
    // spent on it in user space, which unlike the time do not drift with the
    // machine and would grow with any state the program keeps per exchange.
    const int blocks = std::max(options.soak / 1000, 2);
    const auto soak = isolated([&] {
        RunningServer server = startServer(Side::Ours);
        std::vector<double> blockUs, blockInstructions;
        timedExchanges(1000, 1);
        const double fdsEarly = static_cast<double>(openDescriptors(server.pid));
        const double rssEarly = static_cast<double>(residentKb(server.pid));
        const int counter = instructionCounter(server.pid, true);
        if (counter >= 0) ioctl(counter, PERF_EVENT_IOC_ENABLE, 0);
        double counted = 0;
        for (int block = 1; block < blocks; ++block) {
            blockUs.push_back(timedExchanges(1000, 1) * 1e3);
            const double total = counter >= 0 ? readCounter(counter) : -1;
            blockInstructions.push_back((total - counted) / 1000);
            counted = total;
        }
        if (counter >= 0) close(counter);
        const double fdsLate = static_cast<double>(openDescriptors(server.pid));
        const double rssLate = static_cast<double>(residentKb(server.pid));
        stopServer(server);
        const std::size_t window = std::max<std::size_t>(1, std::min<std::size_t>(10, blockUs.size() / 2));
        const auto early = [window](const std::vector<double>& values) {
            return median(std::vector<double>(values.begin(), values.begin() + static_cast<long>(window)));
        };
        const auto late = [window](const std::vector<double>& values) {
            return median(std::vector<double>(values.end() - static_cast<long>(window), values.end()));
        };
        return std::vector<double>{fdsEarly, rssEarly, fdsLate, rssLate, early(blockUs), late(blockUs),
                                   counter >= 0 ? early(blockInstructions) : -1,
                                   counter >= 0 ? late(blockInstructions) : -1};
    });

    int missed = 0;
    std::printf("%d paired rounds of %d exchanges. Each cell: median across rounds [lowest .. highest]. The ratio is ours over\n"
                "the baseline, the median of the rounds' own ratios.\n\n",
                options.rounds, options.exchanges);
    std::printf("| %-25s | %-30s | %-30s | %-27s | %-7s | %-4s |\n", "figure", "ours", "baseline", "ratio", "target",
                "");
    std::printf("|%s|%s|%s|%s|%s|%s|\n", std::string(27, '-').c_str(), std::string(32, '-').c_str(),
                std::string(32, '-').c_str(), std::string(29, '-').c_str(), std::string(9, '-').c_str(),
                std::string(6, '-').c_str());
    row("server, sequential", seq, "ex/s", ">= 0.97", verdict(seq.ratio() >= 0.97, missed));
    row("server, 8 connectors", par, "ex/s", ">= 0.97", verdict(par.ratio() >= 0.97, missed));
    // Not targets of their own: the work behind the throughput, less
    // exposed to a busy machine than the wall-clock figures.
    row("server, CPU per exchange", cpu, "us", "(info)", true);
    if (!insn.ratios.empty()) row("server, instructions/ex.", insn, "", "(info)", true);
    row("client, wall time per run", time, "us", "<= 1.10", verdict(time.ratio() <= 1.10, missed));
    row("client, peak RSS", rss, "KiB", "<= 1.2", verdict(rss.ratio() <= 1.2, missed));

    std::printf("\nsoak of %d exchanges against one server:\n", blocks * 1000);
    const bool fdsFlat = soak[0] == soak[2];
    const bool rssFlat = soak[1] == soak[3];
    const double growth = soak[5] / soak[4];
    const bool counted = soak[6] > 0;
    const double workGrowth = counted ? soak[7] / soak[6] : growth;
    std::printf("  open descriptors after 1 000: %.0f, after all: %.0f  %s\n", soak[0], soak[2],
                verdict(fdsFlat, missed) ? "equal (met)" : "DIFFER (MISS)");
    std::printf("  resident KiB after 1 000: %.0f, after all: %.0f  %s\n", soak[1], soak[3],
                verdict(rssFlat, missed) ? "equal (met)" : "DIFFER (MISS)");
    // Flatness is judged on the instructions where they can be counted, on
    // the time otherwise.
    if (counted) {
        std::printf("  user-space instructions per exchange, first blocks: %.0f, last blocks: %.0f, ratio %.3f  %s\n",
                    soak[6], soak[7], workGrowth,
                    verdict(workGrowth <= 1.05, missed) ? "flat (met, <= 1.05)" : "GROWS (MISS)");
        std::printf("  time per exchange, first blocks: %.2f us, last blocks: %.2f us, ratio %.3f  (info)\n", soak[4],
                    soak[5], growth);
    } else {
        std::printf("  time per exchange, first blocks: %.2f us, last blocks: %.2f us, ratio %.3f  %s\n", soak[4],
                    soak[5], growth, verdict(growth <= 1.10, missed) ? "flat (met, <= 1.10)" : "GROWS (MISS)");
    }
    std::filesystem::remove_all(scratch);
    return missed == 0 ? 0 : 1;
}
