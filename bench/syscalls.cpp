// System calls per exchange, counted on the server by the kernel's syscall
// tracepoints (perf events attached to the server process alone), so that
// they are exact and cost the server next to nothing: a count, not a time.
// The tracepoints are found in tracefs, mounted in a private mount namespace
// when the machine has not mounted it, so that nothing outside changes.
// Three counting rounds of three loads, each on both sides; the counts are
// exact, so every round must meet each target.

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
constexpr int kCountRounds = 3;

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

SyscallCount countSyscalls(Side side, Load load, const Options& options) {
    return isolated([&] {
        SyscallCount count;
        if (!tracepointsReachable()) return count;
        RunningServer server = startServer(side);
        timedExchanges(500, 1, tcp::kPortNumber, true);  // warm-up
        if (side == Side::Ours) primeSetAside(server.pid);
        waitIdle(server.pid);

        // Every call, the accepts that returned a connection, the reads that
        // found nothing (each leaves its connection set aside), the set-aside
        // registrations, and each named call.
        const int all = tracepointCounter(server.pid, "raw_syscalls/sys_enter");
        const int byAccept = tracepointCounter(server.pid, "syscalls/sys_exit_accept", "ret >= 0");
        const int byAccept4 = tracepointCounter(server.pid, "syscalls/sys_exit_accept4", "ret >= 0");
        const int emptyReads = tracepointCounter(server.pid, "syscalls/sys_exit_recvfrom", "ret < 0");
        const int adds = tracepointCounter(server.pid, "syscalls/sys_enter_epoll_ctl", "op == 1");
        std::array<int, kNamed.size()> named{};
        for (std::size_t i = 0; i < kNamed.size(); ++i) {
            named[i] = tracepointCounter(server.pid, std::string("syscalls/sys_enter_") + kNamed[i]);
        }
        std::vector<int> counters{all, byAccept, byAccept4, emptyReads, adds};
        counters.insert(counters.end(), named.begin(), named.end());
        const auto finish = [&counters] {
            for (const int fd : counters) {
                if (fd >= 0) close(fd);
            }
        };
        if (all < 0) {
            finish();
            stopServer(server);
            return count;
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
        const auto value = [](int fd) { return fd >= 0 ? readCounter(fd) : 0; };
        count.counted = true;
        count.exchanges = exchanges;
        count.total = value(all);
        count.takenByAccept = value(byAccept);
        count.takenByAccept4 = value(byAccept4);
        count.taken = count.takenByAccept + count.takenByAccept4;
        count.setAside = value(emptyReads);
        count.registrations = value(adds);
        double inNamed = 0;
        double accepts = 0;
        for (std::size_t i = 0; i < kNamed.size(); ++i) {
            const double calls = value(named[i]);
            const std::string name = kNamed[i];
            inNamed += calls;
            if (isWaitCall(name)) count.waits += calls;
            if (name == "accept" || name == "accept4") accepts += calls;
            count.byName[i] = calls;
        }
        count.acceptsFailed = accepts - count.taken;
        count.byName[kNamed.size()] = count.total - inNamed;
        finish();
        stopServer(server);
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

// " name each, name each", per unit, of the calls other than none, and other
// than those under least (either way) when least is given.
std::string callsText(const std::array<double, kCalls>& calls, double unit, double least = 0) {
    std::string line;
    for (std::size_t n = 0; n < kCalls; ++n) {
        const double each = calls[n] / unit;
        if (each == 0 || (each > -least && each < least)) continue;
        line += line.empty() ? " " : ", ";
        line += callName(n);
        line += ' ';
        line += fixed(each, 3);
    }
    return line;
}

// The calls a connection whose request is there makes, by name, from one
// round's bursts: the accepts that returned it, and every other call but the
// waits (shared by whatever a wake-up finds ready).
std::array<double, kCalls> costWhenThere(const SyscallCount& burst) {
    std::array<double, kCalls> cost{};
    for (std::size_t n = 0; n < kCalls; ++n) {
        const std::string name = callName(n);
        cost[n] = burst.byName[n] / burst.taken;
        if (name == "accept") cost[n] = burst.takenByAccept / burst.taken;
        if (name == "accept4") cost[n] = burst.takenByAccept4 / burst.taken;
        if (isWaitCall(name)) cost[n] = 0;
    }
    return cost;
}

// The calls by name beyond those that its connections would have made had
// every request been there, summed over one round's sequential and
// 8-connector runs, with the connections set aside in them.
struct Beyond {
    std::array<double, kCalls> byName{};
    double setAside = 0, registrations = 0;
    void add(const Beyond& other) {
        for (std::size_t n = 0; n < kCalls; ++n) byName[n] += other.byName[n];
        setAside += other.setAside;
        registrations += other.registrations;
    }
};

Beyond beyondThere(const std::vector<SyscallCount>& runs, const SyscallCount& burst) {
    Beyond beyond;
    const auto cost = costWhenThere(burst);
    for (const SyscallCount& run : runs) {
        beyond.setAside += run.setAside;
        beyond.registrations += run.registrations;
        for (std::size_t n = 0; n < kCalls; ++n) beyond.byName[n] += run.byName[n] - cost[n] * run.taken;
    }
    return beyond;
}

const char* const kThereFigure = "calls per connection, request there";
const char* const kThereTarget = "<= baseline + 1";
const char* const kAddFigure = "epoll_ctl ADD per set-aside connection";
const char* const kAddTarget = "= 1";

// The two rows with targets, when nothing could be counted.
void notCounted(Table& table, Tally& tally) {
    std::printf(
        "Not counted: no syscall tracepoints that this user may count (they need root: tracefs and perf\n"
        "tracepoint events).\n\n");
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
    for (int round = 0; round < kCountRounds && counted; ++round) {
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
        "%d counting rounds of %d exchanges per load and side, each peer reading its reply to the end, counted\n"
        "by the kernel's syscall tracepoints on the server process alone: exact counts, which slow the server\n"
        "slightly, and the timing decides how often a request is already there when its connection is taken.\n"
        "\"request there\": bursts of 250 peers that connect and send while the server is stopped. A connection\n"
        "is set aside when its first read finds nothing. Cells: medians across rounds; then the rounds' range.\n\n",
        kCountRounds, options.countExchanges);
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
    // rounds: its registration with epoll (exactly one), and all it adds.
    std::vector<double> registrations;
    std::vector<double> added;
    Beyond pooled;
    for (std::size_t i = 0; i < ours[at(Load::Sequential)].size(); ++i) {
        const Beyond beyond =
            beyondThere({ours[at(Load::Sequential)][i], ours[at(Load::Parallel)][i]}, ours[at(Load::Burst)][i]);
        pooled.add(beyond);
        if (beyond.setAside == 0) continue;
        registrations.push_back(beyond.registrations / beyond.setAside);
        double all = 0;
        for (const double calls : beyond.byName) all += calls;
        added.push_back(all / beyond.setAside);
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
    if (pooled.setAside > 0) {
        std::printf(
            "\nWhat a set-aside connection adds, by name, per set-aside connection (sequential and 8 connectors,\n"
            "all rounds; beyond what its connections would have made with every request there):%s\n",
            callsText(pooled.byName, pooled.setAside, 0.0005).c_str());
    }
    std::printf("\n");
    std::fflush(stdout);
}

}  // namespace bench
