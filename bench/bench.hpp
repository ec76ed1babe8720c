// The pieces of the benchmark: each figure's measurement in a file of its
// own, and what they share (running servers in fresh network namespaces,
// making exchanges, reading a process's counters, the table).
#pragma once

#include "procfs.hpp"

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

struct Options {
    int rounds = 30;
    int exchanges = 2'500;
    int connectors = 8;
    int clientRuns = 300;
    int soak = 100'000;
    int silent = 1'000;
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

// Starts a server with its output on a pipe, waits for its listening line,
// and keeps reading the pipe so that the server never blocks on it.
RunningServer startServer(Side side);
void stopServer(RunningServer& server);

// One exchange as a peer makes it: connect, send 38 bytes, read all 1024
// bytes of the reply, close. False when any step fails.
bool exchangeOnce();

// Makes total exchanges from connectors threads at once; returns seconds.
// Ends the measurement (exit status 2) if any exchange fails.
double timedExchanges(int total, int connectors);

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

// Mean wall seconds per run of a client program, and its peak RSS in KiB.
std::vector<double> clientCost(const char* program, int runs);

// The soak of one server: descriptors and memory early and late, and the
// cost of an exchange early and late.
struct Soak {
    int exchanges = 0;
    double fdsEarly = 0, rssEarly = 0, fdsLate = 0, rssLate = 0;
    double usEarly = 0, usLate = 0;
    double instructionsEarly = -1, instructionsLate = -1;  // -1: not counted
};
Soak soak(const Options& options);

// Talking peers against one server with no silent connections open and
// with options.silent of them, through and past the moment the kernel hands
// the silent ones over: each exchange's latency in seconds, the sequential
// throughput of each phase, and when the last silent peer was answered.
struct Flood {
    std::vector<double> quietLatency, floodLatency;
    double quietRate = 0, floodRate = 0;
    double lastAnsweredSeconds = 0;
};
Flood flood(const Options& options);

// The table.
double median(std::vector<double> values);
double percentile(std::vector<double> values, double fraction);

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
    double ratio() const { return median(ratios); }
};

// Counts a missed target; returns ok.
bool verdict(bool ok, int& missed);
void printHeader(const Options& options);
// A row of cells "median [lowest .. highest]" across the rounds.
void row(const char* what, const Series& series, const char* unit, const char* target, bool ok);
// A row of single figures.
void row(const char* what, const char* ours, const char* base, const char* ratio, const char* target, bool ok);

}  // namespace bench
