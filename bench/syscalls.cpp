// System calls per exchange, counted on the server by the kernel's syscall
// tracepoints through `perf stat` attached to the server process alone, so
// that they are exact and cost the server next to nothing: a count, not a
// time. What perf does not do is the loads, and what the counts mean for a
// connection set aside. Counting rounds of three loads, each on both sides;
// the counts are exact, so every round must meet each target.

#include "bench.hpp"

#include "endpoint.hpp"

#include <fcntl.h>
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
#include <cstdio>
#include <iterator>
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
// The named calls, then "other" for every call not named.
constexpr std::size_t kCalls = kNamed.size() + 1;

const char* callName(std::size_t call) {
    return call < kNamed.size() ? kNamed[call] : "other";
}

// True for the calls that wait for readiness.
bool isWaitCall(const std::string& name) {
    return std::find(kWaits.begin(), kWaits.end(), name) != kWaits.end();
}

// How the counted exchanges arrive: one peer after another, several at once,
// or in bursts sent while the server is stopped, so that every request is
// there when its connection is taken.
// The loads are counted in this order, and their figures kept by index.
enum class Load { Sequential, Parallel, Burst };
constexpr const char* kLoadNames[] = {"sequential", "8 connectors", "request there"};
constexpr std::size_t kLoads = std::size(kLoadNames);

constexpr std::size_t at(Load load) {
    return static_cast<std::size_t>(load);
}

const char* loadName(Load load) {
    return kLoadNames[at(load)];
}

// The calls one server made over a counting run.
struct SyscallCount {
    bool counted = false;  // false where the machine has no syscall tracepoints
    double exchanges = 0;
    double total = 0;
    double waits = 0;          // epoll_wait, poll and the like: shared by all that a wake-up finds ready
    double acceptsFailed = 0;  // accepts that found nothing (or were interrupted)
    double taken = 0;          // accepts that returned a connection
    double takenByAccept = 0, takenByAccept4 = 0;
    double setAside = 0;                  // reads that found nothing: each leaves its connection set aside
    double registrations = 0;             // epoll_ctl(EPOLL_CTL_ADD) calls
    std::array<double, kCalls> byName{};  // each call, as callName names them
    // The calls per taken connection apart from the waits and the accepts
    // that found nothing: what each connection made of its own, when none
    // was set aside.
    double perConnection() const { return (total - waits - acceptsFailed) / taken; }
};

// Makes the syscall tracepoints visible to perf: in a mount namespace of
// this process's own, tracefs is mounted where the machine has not mounted
// it, so that nothing outside changes.
bool tracepointsReachable() {
    const std::string probe = std::string(kTracing) + "/events/raw_syscalls/sys_enter/id";
    if (access(probe.c_str(), R_OK) == 0) return true;
    if (unshare(CLONE_NEWNS) != 0) return false;
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    if (mount("tracefs", kTracing, "tracefs", 0, nullptr) != 0) return false;
    return access(probe.c_str(), R_OK) == 0;
}

bool tracepointExists(const std::string& event) {
    return access((std::string(kTracing) + "/events/" + event).c_str(), F_OK) == 0;
}

// perf stat attached to a process, its counters off until enable.
struct PerfStat {
    pid_t pid = -1;
    int control = -1, ack = -1, log = -1;
};

// Sends perf a control command and waits for its acknowledgement.
bool tell(const PerfStat& perf, const char* command) {
    const std::string line = std::string(command) + "\n";
    char reply[8] = {};
    return write(perf.control, line.c_str(), line.size()) == static_cast<ssize_t>(line.size()) &&
           read(perf.ack, reply, sizeof reply - 1) > 0 && std::string(reply).rfind("ack", 0) == 0;
}

// Starts perf stat on process pid, counting events (each "EVENT" or
// "EVENT|FILTER"), off until enable; pid -1 in the result when perf cannot
// be run.
PerfStat startPerf(pid_t pid, const std::vector<std::string>& events) {
    int control[2];
    int ack[2];
    int log[2];
    if (pipe2(control, O_CLOEXEC) != 0 || pipe2(ack, O_CLOEXEC) != 0 || pipe2(log, O_CLOEXEC) != 0) die("pipe2");
    const std::string target = std::to_string(pid);
    const std::string controlFds = "fd:" + std::to_string(control[0]) + "," + std::to_string(ack[1]);
    const std::string logFd = std::to_string(log[1]);
    std::vector<std::string> args{"perf", "stat", "--no-big-num", "-x", ",",         "--log-fd", logFd,
                                  "-p",   target, "-D",           "-1", "--control", controlFds};
    for (const std::string& event : events) {
        const std::size_t bar = event.find('|');
        args.insert(args.end(), {"-e", event.substr(0, bar)});
        if (bar != std::string::npos) args.insert(args.end(), {"--filter", event.substr(bar + 1)});
    }
    PerfStat perf;
    perf.pid = fork();
    if (perf.pid < 0) die("fork");
    if (perf.pid == 0) {
        for (const int fd : {control[0], ack[1], log[1]}) fcntl(fd, F_SETFD, 0);
        std::vector<char*> argv;
        argv.reserve(args.size() + 1);
        for (std::string& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        // It outlives this process a little (stopPerf): nothing of the
        // report's output may stay open in it.
        const int devNull = open("/dev/null", O_WRONLY);
        dup2(devNull, STDOUT_FILENO);
        dup2(devNull, STDERR_FILENO);
        execvp("perf", argv.data());
        _exit(127);
    }
    close(control[0]);
    close(ack[1]);
    close(log[1]);
    perf.control = control[1];
    perf.ack = ack[0];
    perf.log = log[0];
    return perf;
}

// Ends perf and returns what it printed: its counts, one CSV line each,
// once it has printed them all. It is not waited for: closing its counters
// takes it a second or two (the kernel unregisters each tracepoint), and it
// ends on its own.
std::string stopPerf(PerfStat& perf, std::size_t events) {
    kill(perf.pid, SIGINT);
    std::string text;
    char chunk[4096];
    for (ssize_t n; perfCounts(text).size() < events && (n = read(perf.log, chunk, sizeof chunk)) > 0;) {
        text.append(chunk, static_cast<std::size_t>(n));
    }
    for (const int fd : {perf.control, perf.ack, perf.log}) close(fd);
    return text;
}

// Waits until the server is asleep waiting for connections: it has finished
// everything it was given.
void waitIdle(pid_t pid) {
    std::vector<long> calls = procfs::kReadinessWaits;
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
        if (send(peer.fd, tcp::kRequest.data(), tcp::kRequest.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(tcp::kRequest.size())) {
            die("send");
        }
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

// The counters, in the order given to perf: every call, the accepts that
// returned a connection, the reads that found nothing (each leaves its
// connection set aside), the set-aside registrations, then each named call.
constexpr std::size_t kFirstNamed = 5;

std::vector<std::string> counterEvents() {
    std::vector<std::string> events{"raw_syscalls:sys_enter", "syscalls:sys_exit_accept|ret >= 0",
                                    "syscalls:sys_exit_accept4|ret >= 0", "syscalls:sys_exit_recvfrom|ret < 0",
                                    "syscalls:sys_enter_epoll_ctl|op == 1"};
    for (const char* name : kNamed) events.push_back(std::string("syscalls:sys_enter_") + name);
    return events;
}

SyscallCount countSyscalls(Side side, Load load, const Options& options) {
    return isolated([&] {
        SyscallCount count;
        if (!tracepointsReachable()) return count;
        RunningServer server = startServer(side);
        timedExchanges(options.warmUp, 1, tcp::kPortNumber, true);
        if (side == Side::Ours) primeSetAside(server.pid);
        waitIdle(server.pid);

        // Only the calls this machine has (arm64 has no poll, for one).
        std::vector<std::string> events;
        std::vector<std::size_t> slots;  // each event's place in counterEvents
        const std::vector<std::string> all = counterEvents();
        for (std::size_t i = 0; i < all.size(); ++i) {
            const std::string event = all[i].substr(0, all[i].find('|'));
            if (!tracepointExists(event.substr(0, event.find(':')) + "/" + event.substr(event.find(':') + 1))) {
                continue;
            }
            events.push_back(all[i]);
            slots.push_back(i);
        }
        PerfStat perf = startPerf(server.pid, events);
        if (!tell(perf, "enable")) {
            stopPerf(perf, 0);
            stopServer(server);
            return count;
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
        const bool disabled = tell(perf, "disable");
        const std::vector<double> counted = perfCounts(stopPerf(perf, events.size()));
        stopServer(server);
        if (!disabled || counted.size() != events.size() || counted[0] < 0) return count;
        std::vector<double> value(all.size(), 0);
        for (std::size_t i = 0; i < slots.size(); ++i) value[slots[i]] = std::max(0.0, counted[i]);
        count.counted = true;
        count.exchanges = exchanges;
        count.total = value[0];
        count.takenByAccept = value[1];
        count.takenByAccept4 = value[2];
        count.taken = count.takenByAccept + count.takenByAccept4;
        count.setAside = value[3];
        count.registrations = value[4];
        double inNamed = 0;
        double accepts = 0;
        for (std::size_t i = 0; i < kNamed.size(); ++i) {
            const double calls = value[kFirstNamed + i];
            const std::string name = kNamed[i];
            inNamed += calls;
            if (isWaitCall(name)) count.waits += calls;
            if (name == "accept" || name == "accept4") accepts += calls;
            count.byName[i] = calls;
        }
        count.acceptsFailed = accepts - count.taken;
        count.byName[kNamed.size()] = count.total - inNamed;
        return count;
    });
}

std::string percent(double share) {
    return fixed(share * 100, 1) + " %";
}

std::string rangeText(const std::vector<double>& values, int decimals) {
    const auto [low, high] = std::minmax_element(values.begin(), values.end());
    return span(fixed(*low, decimals), fixed(*high, decimals));
}

// " name each, name each", per unit, of the calls made.
std::string callsText(const std::array<double, kCalls>& calls, double unit) {
    std::string line;
    for (std::size_t n = 0; n < kCalls; ++n) {
        const double each = calls[n] / unit;
        if (each == 0) continue;
        line += line.empty() ? " " : ", ";
        line += callName(n);
        line += ' ';
        line += fixed(each, 3);
    }
    return line;
}

const char* const kThereFigure = "calls per connection, request there";
const char* const kThereTarget = "<= baseline + 1";
const char* const kAddFigure = "epoll_ctl ADD per set-aside connection";
const char* const kAddTarget = "= 1";

// The two rows with targets, when nothing could be counted.
void notCounted(Table& table, Tally& tally) {
    std::printf(
        "Not counted: perf stat could not count the syscall tracepoints (they need root, and perf: Debian's\n"
        "linux-perf).\n\n");
    addRow(table, {kThereFigure, "not counted", "not counted", "", "", kThereTarget,
                   verdictText(tally.note(Verdict::Inconclusive))});
    addRow(table, {kAddFigure, "not counted", "", "", "", kAddTarget, verdictText(tally.note(Verdict::Inconclusive))});
}

// Calls per exchange by name, for each load and side, all rounds together.
void printByName(const std::vector<std::vector<SyscallCount>>& ours,
                 const std::vector<std::vector<SyscallCount>>& base) {
    std::printf("\nCalls per exchange by name, all rounds together:\n\n");
    for (std::size_t l = 0; l < kLoads; ++l) {
        for (const bool isOurs : {true, false}) {
            std::array<double, kCalls> calls{};
            double exchanges = 0;
            double taken = 0;
            double failed = 0;
            for (const SyscallCount& count : (isOurs ? ours : base)[l]) {
                exchanges += count.exchanges;
                taken += count.taken;
                failed += count.acceptsFailed;
                for (std::size_t n = 0; n < kCalls; ++n) calls[n] += count.byName[n];
            }
            std::printf("- %s, %s:%s (accepts that returned a connection %s, that did not %s)\n",
                        isOurs ? "ours" : "baseline", loadName(static_cast<Load>(l)),
                        callsText(calls, exchanges).c_str(), fixed(taken / exchanges, 3).c_str(),
                        fixed(failed / exchanges, 3).c_str());
        }
    }
}

}  // namespace

void runSyscalls(const Options& options, Tally& tally) {
    // [load][round] for each side.
    std::vector<std::vector<SyscallCount>> ours(kLoads);
    std::vector<std::vector<SyscallCount>> base(kLoads);
    bool counted = true;
    for (int round = 0; round < options.countRounds && counted; ++round) {
        for (std::size_t l = 0; l < kLoads && counted; ++l) {
            const Side first = (round + static_cast<int>(l)) % 2 != 0 ? Side::Baseline : Side::Ours;
            for (const Side side : {first, first == Side::Ours ? Side::Baseline : Side::Ours}) {
                const SyscallCount count = countSyscalls(side, static_cast<Load>(l), options);
                counted = counted && count.counted;
                (side == Side::Ours ? ours : base)[l].push_back(count);
            }
            if (!counted) break;
            const SyscallCount& o = ours[l].back();
            const SyscallCount& b = base[l].back();
            std::fprintf(stderr,
                         "counting round %d, %s: %.3f/%.3f calls per exchange, %.1f%% set aside (ours/baseline)\n",
                         round + 1, loadName(static_cast<Load>(l)), o.total / o.exchanges, b.total / b.exchanges,
                         100 * o.setAside / o.taken);
        }
    }

    std::printf("## System calls, counted on the server\n\n");
    Table table{{"figure", "ours", "baseline", "ratio", "rounds' range", "target", "verdict"}, {}};
    if (!counted) {
        notCounted(table, tally);
        printTable(table);
        std::printf("\n");
        return;
    }
    std::printf(
        "%s of %s per load and side, each peer reading its reply to the end, counted by\n"
        "the kernel's syscall tracepoints (perf stat) on the server process alone: exact counts, which slow the\n"
        "server slightly, and the timing decides how often a request is already there when its connection is\n"
        "taken. \"request there\": bursts of 250 peers that connect and send while the server is stopped. A\n"
        "connection is set aside when its first read finds nothing. Cells: medians across rounds; then the\n"
        "rounds' range.\n\n",
        quantity(options.countRounds, "counting round", "counting rounds").c_str(),
        quantity(options.countExchanges, "exchange", "exchanges").c_str());
    for (std::size_t l = 0; l < kLoads; ++l) {
        Series perExchange;
        for (std::size_t i = 0; i < ours[l].size(); ++i) {
            perExchange.add({ours[l][i].total / ours[l][i].exchanges, base[l][i].total / base[l][i].exchanges});
        }
        addRow(table, {std::string("calls per exchange, ") + loadName(static_cast<Load>(l)),
                       fixed(median(perExchange.ours), 3), fixed(median(perExchange.base), 3),
                       fixed(median(perExchange.ratios), 3), rangeText(perExchange.ratios, 3), "(info)", ""});
    }
    for (std::size_t l = 0; l < kLoads; ++l) {
        std::vector<double> shares;
        for (const SyscallCount& count : ours[l]) shares.push_back(count.setAside / count.taken);
        const std::string figure = std::string("set aside, ") + loadName(static_cast<Load>(l));
        const auto [low, high] = std::minmax_element(shares.begin(), shares.end());
        const std::string spread = span(percent(*low), percent(*high));
        // Where every request is there, none may be set aside.
        const bool burst = static_cast<Load>(l) == Load::Burst;
        addRow(table, {figure, percent(median(shares)), "", "", spread, burst ? "0 %" : "(info)",
                       burst ? verdictText(tally.note(*high == 0 ? Verdict::Met : Verdict::Missed)) : ""});
    }
    // The cost of a connection whose request is there, from the bursts:
    // exact, so every round must meet it.
    std::vector<double> oursThere;
    std::vector<double> baseThere;
    bool thereOk = true;
    for (std::size_t i = 0; i < ours[at(Load::Burst)].size(); ++i) {
        oursThere.push_back(ours[at(Load::Burst)][i].perConnection());
        baseThere.push_back(base[at(Load::Burst)][i].perConnection());
        thereOk = thereOk && oursThere.back() <= baseThere.back() + 1 + 1e-9;
    }
    addRow(table, {kThereFigure, fixed(median(oursThere), 3), fixed(median(baseThere), 3), "", rangeText(oursThere, 3),
                   kThereTarget, verdictText(tally.note(thereOk ? Verdict::Met : Verdict::Missed))});
    // What a set-aside connection adds, from the sequential and 8-connector
    // rounds: its registration with epoll (exactly one), and every call
    // beyond what its connections would have made with each request there.
    std::vector<double> registrations;
    std::vector<double> added;
    for (std::size_t i = 0; i < ours[at(Load::Sequential)].size(); ++i) {
        double setAside = 0;
        double adds = 0;
        double beyond = 0;
        for (const Load load : {Load::Sequential, Load::Parallel}) {
            const SyscallCount& run = ours[at(load)][i];
            setAside += run.setAside;
            adds += run.registrations;
            beyond += run.total - ours[at(Load::Burst)][i].perConnection() * run.taken;
        }
        if (setAside == 0) continue;
        registrations.push_back(adds / setAside);
        added.push_back(beyond / setAside);
    }
    if (registrations.empty()) {
        addRow(table,
               {kAddFigure, "none set aside", "", "", "", kAddTarget, verdictText(tally.note(Verdict::Inconclusive))});
    } else {
        const bool exact = std::all_of(registrations.begin(), registrations.end(),
                                       [](double value) { return value > 1 - 1e-9 && value < 1 + 1e-9; });
        addRow(table, {kAddFigure, fixed(median(registrations), 3), "", "", rangeText(registrations, 3), kAddTarget,
                       verdictText(tally.note(exact ? Verdict::Met : Verdict::Missed))});
        addRow(table, {"calls a set-aside connection adds", fixed(median(added), 3), "", "", rangeText(added, 3),
                       "(info)", ""});
    }
    printTable(table);
    printByName(ours, base);
    std::printf("\n");
    std::fflush(stdout);
}

}  // namespace bench
