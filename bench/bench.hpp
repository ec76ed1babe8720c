// What the parts of the benchmark share: the options, the programs measured,
// running work in a fresh network namespace, the servers, exchanges, a
// process's counters, and the tables. Each part (throughput.cpp,
// syscalls.cpp, flood.cpp, soak.cpp) measures, judges and prints its own
// figures; main.cpp runs them.
#pragma once

#include "procfs.hpp"
#include "stats.hpp"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

// The programs measured. server and client are what ships (in the musl build,
// the musl programs); glibcServer and glibcClient the project's glibc build
// of them, measured beside as information when glibcServerToo and
// glibcClientToo say that they are other programs.
struct Programs {
    std::string server, client, glibcServer, glibcClient, baselineClient;
    bool glibcServerToo = false, glibcClientToo = false;
};

struct Options {
    int rounds = 30;     // paired rounds of the throughput and client figures, at least
    int maxRounds = 60;  // and at most, while a verdict is inconclusive
    int warmUp = 500;    // exchanges with a fresh server before it is measured
    int exchanges = 2'500;
    int connectors = 8;
    int clientRuns = 300;
    int countExchanges = 5'000;  // counted exchanges per load and side in each counting round
    int countRounds = 3;
    int soak = 100'000;
    int silent = 1'000;
    int floodRounds = 6;             // paired flood rounds, at least
    int floodMaxRounds = 12;         // and at most
    int floodBlockSeconds = 13;      // a flood block's exchanges: as many as the server makes in this long
    bool quick = false;              // fewer and shorter rounds, whose verdicts are only indicative
    std::string only;                // one part alone: "throughput", "syscalls", "flood" or "soak"; empty for all
    std::string plotDir;             // where the flood's picture of the crowd goes; empty for none
    std::string pageCache = "read";  // how the clients' copies come into the page cache: "read" or "written"
};

// The parts, each printing its section of the report and noting its
// verdicts.
void runThroughput(const Options& options, Tally& tally);
void runSyscalls(const Options& options, Tally& tally);
void runFlood(const Options& options, Tally& tally);
void runSoak(const Options& options, Tally& tally);

// The picture of the crowd (picture.cpp): a scene measured on our server and
// on a plain sequential one, written to dir as crowd.csv and drawn from it
// as crowd.svg and crowd.png, with a table of what it shows in the report.
// drawCrowd draws from that CSV alone: false when no picture was drawn, with
// the reason in the report (or, for a file that is not such a CSV, on
// standard error); gnuplotMissing tells whether gnuplot is not installed.
void pictureCrowd(const Options& options, const std::string& dir);
bool drawCrowd(const std::string& dir, bool& gnuplotMissing);

// Our server as shipped, the project's glibc build of it, the plain baseline
// server compiled into bench (servers.cpp), and the same baseline setting
// TCP_NODELAY on each connection as ours must (a server only).
enum class Side { Ours, Glibc, Baseline, BaselineNoDelay };
inline constexpr std::size_t kSides = 4;

[[noreturn]] void die(const char* what);

double secondsSince(Clock::time_point start);

// The programs that startServer and the client runs use; set once by main,
// before any part runs.
void usePrograms(const Programs& programs);
const Programs& programs();

// Runs work in a child process inside a fresh network namespace and returns
// what it wrote: size bytes at result. Ends the benchmark (exit status 2) if
// the child fails.
void isolatedBytes(void* result, std::size_t size, void (*work)(void* context, void* result), void* context);

// Runs work() in a child process inside a fresh network namespace and returns
// its result, which crosses over as plain bytes.
template <typename Work>
auto isolated(Work work) -> decltype(work()) {
    using Result = decltype(work());
    static_assert(std::is_trivially_copyable_v<Result>, "a measurement's result crosses a pipe as plain bytes");
    Result result{};
    isolatedBytes(
        &result, sizeof result,
        [](void* context, void* out) {
            const Result value = (*static_cast<Work*>(context))();
            std::memcpy(out, &value, sizeof value);
        },
        &work);
    return result;
}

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
// always listens on 127.0.0.1:12000, the baseline on port. The baseline
// waits for each request as long as it takes, or, with a peerLimitMs, that
// long before it answers with what it has (nothing: 1024 zero bytes).
RunningServer startServer(Side side, std::uint16_t port = 12000, int peerLimitMs = 0);
void stopServer(RunningServer& server);

// Waits until the server is asleep in one of calls (system call numbers);
// false if it stopped running, or was not seen there within limitSeconds.
bool waitAsleepIn(pid_t pid, const std::vector<long>& calls, double limitSeconds);

// Has our server set one peer aside and serve it, so that what it makes only
// the first time it sets a peer aside (its epoll instance, the listener's
// registration, the pages of its table) is made before a measurement
// starts: a peer connects, stays silent until the server waits on it, then
// sends and reads its reply to the end.
void primeSetAside(pid_t pid);

// One exchange as a peer makes it: connect, send the request, read all 1024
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

// ---- The crowd, shared by the flood and its picture (flood.cpp) ----

// The listen backlog in a crowd's namespace: well below the crowd.
inline constexpr int kFloodBacklog = 64;

// Readies this process's fresh namespace for a crowd of silent peers: a
// listen backlog of kFloodBacklog, and a descriptor for each silent
// connection here and in the server, with room to spare.
void prepareCrowd(int silent);

// When each silent peer called connect, from the moment the crowd began, and
// how long after that its reply came (-1: none within the deadline).
struct SilentPeerTime {
    double connectedAt = 0;
    double answeredAfter = -1;
};

// Opens count silent connections at once, then waits up to deadlineSeconds
// for each one's reply, which must be 1024 zero bytes and the end of the
// connection. each, when not null, gets every peer's times in connect order.
struct CrowdOutcome {
    double firstAnswer = 0, lastAnswer = 0;  // seconds from connect to reply
    double unanswered = 0;
};
CrowdOutcome silentCrowd(int count, double deadlineSeconds, std::vector<SilentPeerTime>* each = nullptr);

// ---- The tables (table.cpp) ----

// A Markdown table, printed with fixed column widths once it is complete.
struct Table {
    std::vector<std::string> header;
    std::vector<std::vector<std::string>> rows;
};
void addRow(Table& table, std::vector<std::string> cells);
void printTable(const Table& table);

// The columns of a figure measured on both sides in each round.
Table pairedTable();
// A row of such a figure: the medians of each side, the median of the
// rounds' own ratios and its interval, and the verdict on target (none:
// information).
void pairedRow(Table& table, Tally& tally, const std::string& figure, const Series& series, const char* unit,
               int decimals, const std::optional<Target>& target);

// "%.*f" of value.
std::string fixed(double value, int decimals);
// "[low, high]", and that of an interval.
std::string span(const std::string& low, const std::string& high);
std::string intervalText(const Interval& interval, int decimals);

}  // namespace bench
