// The pieces of the benchmark: each figure's measurement in a file of its
// own, and what they share (running servers in fresh network namespaces,
// making exchanges, reading a process's counters, the table).
#pragma once

#include "procfs.hpp"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

struct Options {
    int rounds = 30;     // paired rounds of the throughput and client figures, at least
    int maxRounds = 60;  // and at most, while a verdict is inconclusive
    int exchanges = 2'500;
    int connectors = 8;
    int clientRuns = 300;
    int countExchanges = 5'000;  // counted exchanges per load and side in each counting round
    int soak = 100'000;
    int silent = 1'000;
    int floodRounds = 6;      // paired flood rounds, at least
    int floodMaxRounds = 12;  // and at most
    std::string only;         // one part alone: "throughput", "syscalls", "flood" or "soak"; empty for all
};

enum class Side { Ours, Baseline };

const char* sideName(Side side);

[[noreturn]] void die(const char* what);

double secondsSince(Clock::time_point start);

// Runs work in a child process inside a fresh network namespace and returns
// the numbers it produced.
std::vector<double> isolated(const std::function<std::vector<double>()>& work);

struct RunningServer {
    pid_t pid = -1;
    int out = -1;
    std::thread drain;
};

// The port the baseline server listens on when it runs beside ours in one
// namespace (the soak); on its own it takes ours.
inline constexpr std::uint16_t kBesidePort = 12001;

// Starts a server with its output on a pipe, waits for its listening line,
// and keeps reading the pipe so that the server never blocks on it. Ours
// always listens on 127.0.0.1:12000, the baseline on port.
RunningServer startServer(Side side, std::uint16_t port = 12000);
void stopServer(RunningServer& server);

// One exchange as a peer makes it: connect, send 38 bytes, read all 1024
// bytes of the reply, close. False when any step fails. With untilEnd it
// also waits for the server's end of the connection before closing, so that
// the server has finished with it.
bool exchangeOnce(std::uint16_t port = 12000, bool untilEnd = false);

// Makes total exchanges from connectors threads at once; returns seconds.
// Ends the measurement (exit status 2) if any exchange fails.
double timedExchanges(int total, int connectors, std::uint16_t port = 12000, bool untilEnd = false);

// A counter of the instructions that process pid executes, in user space and
// (unless userOnly) in the kernel on its behalf; -1 where the machine has no
// such counter. readCounter gives its value, -1 when it cannot be read.
int instructionCounter(pid_t pid, bool userOnly = false);
double readCounter(int fd);

// Nanoseconds that process pid has spent running on a CPU.
double cpuNs(pid_t pid);
using procfs::openDescriptors;
using procfs::residentKb;

// Exchanges per second of one side's server; the CPU microseconds the server
// ran per exchange; the instructions it spent per exchange (-1 where they
// cannot be counted).
std::vector<double> throughput(Side side, const Options& options, int connectors);
// How many times options.exchanges the runs with several connectors make.
inline constexpr int kParallelFactor = 4;

// One client program run again and again (client_runs.cpp), per run.
struct ClientCost {
    double seconds = 0;                       // mean wall time
    double peakKb = 0;                        // largest peak RSS
    double minorFaults = 0, majorFaults = 0;  // means
};
ClientCost clientCost(const char* program, int runs);

// ---- System calls, counted on the server (syscalls.cpp) ----

// How the counted exchanges arrive: one peer after another, several at once,
// or in bursts sent while the server is stopped, so that every request is
// there when its connection is taken.
enum class Load { Sequential, Parallel, Burst };
const char* loadName(Load load);

// The calls one server made over a counting run.
struct SyscallCount {
    bool counted = false;  // false where the machine has no syscall tracepoints
    double exchanges = 0;
    double total = 0;
    double waits = 0;          // epoll_wait, poll and the like: shared by all that a wake-up finds ready
    double acceptsFailed = 0;  // accepts that found nothing (or were interrupted)
    double taken = 0;          // accepts that returned a connection
    double takenByAccept = 0, takenByAccept4 = 0;
    double setAside = 0;       // reads that found nothing: each leaves its connection set aside
    double registrations = 0;  // epoll_ctl(EPOLL_CTL_ADD) calls
    std::vector<std::pair<std::string, double>> byName;  // every call named in syscalls.cpp, and "other"
    // The calls per taken connection apart from the waits and the accepts
    // that found nothing: what each connection made of its own, when none
    // was set aside.
    double perConnection() const { return (total - waits - acceptsFailed) / taken; }
};
// True for the calls that wait for readiness.
bool isWaitCall(const std::string& name);
// Has our server set one peer aside and serve it, so that what it makes only
// the first time it sets a peer aside (its epoll instance, the listener's
// registration, the pages of its table) is made before a measurement
// starts: a peer connects, stays silent until the server waits on it, then
// sends and reads its reply to the end.
void primeSetAside(pid_t pid);
SyscallCount countSyscalls(Side side, Load load, const Options& options);

// ---- The flood (flood.cpp) ----

// One paired flood round: a quiet block and a crowd block of the same number
// of talking peers' exchanges, in an order that alternates between rounds.
struct FloodRound {
    double exchanges = 0;
    double quietRate = 0, crowdRate = 0;              // exchanges per second
    double quietP50 = 0, quietP99 = 0, quietMax = 0;  // seconds
    double crowdP50 = 0, crowdP99 = 0, crowdMax = 0;
    double crowdExchanges = 0;               // in the crowd block, counting those past the timed ones
    double firstAnswer = 0, lastAnswer = 0;  // seconds from a silent peer's connect to its reply
    double unanswered = 0;                   // silent peers with no 1024 zero bytes within 30 s
    double windowShort = 0;                  // 1 when the timed exchanges ended before the last silent peer's reply
    // The kernel's counts in the round's namespace: handshakes that found
    // the accept queue full, connections dropped at the listener for any
    // reason, SYN cookies sent for a full queue of half-open ones, and SYNs
    // and SYN-ACKs sent again.
    double listenOverflows = 0, listenDrops = 0, cookiesSent = 0, handshakesResent = 0;
};
FloodRound floodRound(const Options& options, int round);

// ---- The soak (soak.cpp) ----

// The soak of our server beside the baseline in one namespace: descriptors
// and memory early and late, and the time of a block of exchanges of each,
// alternating, early and late.
struct Soak {
    int exchanges = 0;
    double fdsEarly = 0, rssEarly = 0, fdsLate = 0, rssLate = 0;
    std::vector<double> oursUs, baseUs;                    // per block, microseconds per exchange
    double instructionsEarly = -1, instructionsLate = -1;  // -1: not counted
};
Soak soak(const Options& options);

// ---- Statistics and verdicts (stats.cpp) ----

double median(std::vector<double> values);
double percentile(std::vector<double> values, double fraction);

// A distribution-free confidence interval of the median: the k-th lowest and
// k-th highest of n values, with k the largest for which the chance that the
// median lies outside is at most 5% (from the binomial distribution with
// p = 1/2). With fewer than 6 values it is the lowest and highest, with less
// than 95% coverage.
struct Interval {
    double low = 0, high = 0;
    double coverage = 0;
};
Interval medianInterval(std::vector<double> values);

enum class Verdict { Info, Met, Missed, Inconclusive };
const char* verdictText(Verdict verdict);

// A target on a figure: at least or at most limit.
struct Target {
    bool atLeast = true;
    double limit = 0;
};
// Met when the whole interval is on the right side of the limit, missed when
// the whole of it is on the wrong side, inconclusive when it covers both.
Verdict judge(const Interval& interval, const Target& target);

// One round's figure for each side.
struct Pair {
    double ours = 0;
    double base = 0;
    double& of(bool isOurs) { return isOurs ? ours : base; }
};

// One figure across the rounds.
struct Series {
    std::vector<double> ours, base, ratios;
    void add(const Pair& pair);
};

// ---- The tables (table.cpp) ----

// A Markdown table, printed with fixed column widths once it is complete.
struct Table {
    std::vector<std::string> header;
    std::vector<std::vector<std::string>> rows;
};
void addRow(Table& table, std::vector<std::string> cells);
void printTable(const Table& table);

// "%.*f" of value.
std::string fixed(double value, int decimals);
// "[low, high]", and that of an interval.
std::string span(const std::string& low, const std::string& high);
std::string intervalText(const Interval& interval, int decimals);

// Tallies verdicts for the exit status.
struct Tally {
    int missed = 0, inconclusive = 0;
    Verdict note(Verdict verdict);
};

}  // namespace bench
