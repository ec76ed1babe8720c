// Server and client against the baselines: the server's exchanges per second,
// sequential and from several connectors at once, with its CPU time and
// instructions; and the client's cost, the whole process run again and
// again: wall time, peak RSS and page faults. Paired rounds, each measuring
// every side's server back to back in an order that alternates, and then
// every side's client, taking turns run by run, until the verdicts settle or
// the bound is reached.

#include "bench.hpp"

#include <fcntl.h>
#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

namespace bench {
namespace {

// How many times options.exchanges the runs with several connectors make.
constexpr int kParallelFactor = 4;

struct Throughput {
    double rate = 0;          // exchanges per second
    double cpuUs = 0;         // CPU microseconds the server ran per exchange
    double instructions = 0;  // per exchange; -1 where they cannot be counted
};

Throughput throughput(Side side, const Options& options, int connectors) {
    // Several connectors go several times as fast: they make as many times
    // the exchanges, so that every measurement lasts long enough for a
    // scheduling hiccup of the machine to be a small part of it.
    const int exchanges = options.exchanges * (connectors > 1 ? kParallelFactor : 1);
    return isolated([&] {
        RunningServer server = startServer(side);
        timedExchanges(options.warmUp, connectors);
        const int counter = instructionCounter(server.pid);
        if (counter >= 0) ioctl(counter, PERF_EVENT_IOC_ENABLE, 0);
        const double cpuBefore = cpuNs(server.pid);
        const double seconds = timedExchanges(exchanges, connectors);
        const double cpu = cpuNs(server.pid) - cpuBefore;
        const double instructions = counter >= 0 ? readCounter(counter) : -1;
        if (counter >= 0) close(counter);
        stopServer(server);
        return Throughput{exchanges / seconds, cpu / 1e3 / exchanges, instructions < 0 ? -1 : instructions / exchanges};
    });
}

// Everything one round measures of one side: its server's throughput and
// its client's cost (the baseline's client for the baseline).
struct Sample {
    double seq = 0, par = 0, cpu = 0, insn = 0;      // the server's
    double time = 0, rss = 0, minor = 0, major = 0;  // the client's, per run
};

// The client's figures, in the order in which bench_spawn prints them: mean
// wall time, largest peak RSS, mean minor and major faults.
constexpr double Sample::*kClientFields[] = {&Sample::time, &Sample::rss, &Sample::minor, &Sample::major};

// The client programs of a round, at most one a side.
constexpr std::size_t kMaxClients = 3;
using ClientCosts = std::array<Sample, kMaxClients>;

// The cost of a run of each client program, against our server, all in one
// namespace and taking turns run by run, so that each round's ratio compares
// runs made in the same moments. The runs are started by a small static
// helper, whose own few pages are all that a child carries into exec: the
// peak RSS and the faults that the kernel reports for a child count its image
// before exec too.
ClientCosts clientCosts(const std::vector<std::string>& clients, int runs) {
    if (clients.size() > kMaxClients) {
        std::fprintf(stderr, "bench: at most %zu clients a round\n", kMaxClients);
        std::exit(2);
    }
    return isolated([&] {
        RunningServer server = startServer(Side::Ours);
        int pipeFds[2];
        if (pipe2(pipeFds, O_CLOEXEC) != 0) die("pipe2");
        const std::string count = std::to_string(runs);
        std::vector<char*> args{const_cast<char*>(SPAWN_PROGRAM), const_cast<char*>(count.c_str())};
        for (const std::string& client : clients) args.push_back(const_cast<char*>(client.c_str()));
        args.push_back(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            dup2(pipeFds[1], STDOUT_FILENO);
            execv(SPAWN_PROGRAM, args.data());
            _exit(127);
        }
        close(pipeFds[1]);
        char text[512] = {};
        std::size_t got = 0;
        for (ssize_t n; got + 1 < sizeof text && (n = read(pipeFds[0], text + got, sizeof text - 1 - got)) > 0;) {
            got += static_cast<std::size_t>(n);
        }
        close(pipeFds[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        stopServer(server);
        // A line per client: "MEAN_US PEAK_KIB MEAN_MINOR_FAULTS MEAN_MAJOR_FAULTS"
        ClientCosts costs{};
        const char* rest = text;
        std::size_t parsed = 0;
        for (std::size_t i = 0; i < clients.size(); ++i) {
            for (const auto field : kClientFields) {
                char* end = nullptr;
                costs.at(i).*field = std::strtod(rest, &end);
                if (end == rest) break;
                rest = end;
                ++parsed;
            }
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || parsed != std::size(kClientFields) * clients.size()) {
            std::fprintf(stderr, "bench: the client runs failed (bench_spawn said why)\n");
            _exit(2);
        }
        return costs;
    });
}

// The server figures of a sample; the client figures come from the round's
// runs of all the clients together.
Sample measureServer(Side side, const Options& options) {
    const Throughput sequential = throughput(side, options, 1);
    const Throughput parallel = throughput(side, options, options.connectors);
    return {.seq = sequential.rate, .par = parallel.rate, .cpu = parallel.cpuUs, .insn = sequential.instructions};
}

const std::string& clientOf(Side side) {
    const Programs& p = programs();
    return side == Side::Ours ? p.client : side == Side::Glibc ? p.glibcClient : p.baselineClient;
}

// Which build a figure's rows are for.
enum class Of { Server, Client };

// A figure of this part: a row for our programs as shipped, judged on target
// (none: information); when the project's glibc build is measured beside
// them and glibcRow says so, an information row for that build; and, where
// noDelayRow says so, an information row for the plain server that also sets
// TCP_NODELAY on each connection, as ours must.
struct Figure {
    const char* name;
    double Sample::*field;
    const char* unit;
    int decimals;
    std::optional<Target> target;
    Of of;
    bool glibcRow;
    bool noDelayRow;
};

const Figure kFigures[] = {
    {"server, sequential", &Sample::seq, "ex/s", 0, Target{.atLeast = true, .limit = 0.97}, Of::Server, true, true},
    {"server, 8 connectors", &Sample::par, "ex/s", 0, Target{.atLeast = true, .limit = 0.97}, Of::Server, true, true},
    {"server, CPU per exchange", &Sample::cpu, "us", 1, std::nullopt, Of::Server, true, true},
    {"server, instructions/ex.", &Sample::insn, "", 0, std::nullopt, Of::Server, false, false},
    {"client, wall time per run", &Sample::time, "us", 0, Target{.atLeast = false, .limit = 0.70, .goal = 0.60},
     Of::Client, true, false},
    {"client, peak RSS", &Sample::rss, "KiB", 0, Target{.atLeast = false, .limit = 1.2, .decimals = 1}, Of::Client,
     true, false},
    {"client, minor faults per run", &Sample::minor, "", 1, Target{.atLeast = false, .limit = 1.10}, Of::Client, true,
     false},
};

// Major faults are zero on both sides, where ratios mean nothing: judged on
// ours alone.
const Target kMajorTarget{.atLeast = false, .limit = 0, .subject = "ours", .decimals = 0};

// Each figure across the rounds: ours, the glibc build and the plain server
// with TCP_NODELAY, each against the baseline.
struct Rounds {
    std::vector<Series> ours, glibc, noDelay;
    std::vector<double> oursMajor, baseMajor;
    bool insnCounted = true;
    Rounds() : ours(std::size(kFigures)), glibc(std::size(kFigures)), noDelay(std::size(kFigures)) {}
};

bool glibcApart(const Figure& figure) {
    return figure.of == Of::Server ? programs().glibcServerToo : programs().glibcClientToo;
}

void round(Rounds& r, const Options& options, int index) {
    const bool glibc = programs().glibcServerToo || programs().glibcClientToo;
    // Ours first in even rounds, the baseline first in odd ones; the glibc
    // build, when measured, and the plain server with TCP_NODELAY, which has
    // no client of its own, in the middle.
    std::vector<Side> order{Side::Ours};
    if (glibc) order.push_back(Side::Glibc);
    order.push_back(Side::BaselineNoDelay);
    order.push_back(Side::Baseline);
    if (index % 2 != 0) std::reverse(order.begin(), order.end());
    std::array<Sample, kSides> samples{};
    auto sampleOf = [&](Side side) -> Sample& { return samples.at(static_cast<std::size_t>(side)); };
    const Sample& ours = sampleOf(Side::Ours);
    const Sample& other = sampleOf(Side::Glibc);  // the glibc build's
    const Sample& noDelay = sampleOf(Side::BaselineNoDelay);
    const Sample& base = sampleOf(Side::Baseline);
    std::vector<Side> withClients;
    std::vector<std::string> clients;
    for (const Side side : order) {
        sampleOf(side) = measureServer(side, options);
        if (side == Side::BaselineNoDelay) continue;
        withClients.push_back(side);
        clients.push_back(clientOf(side));
    }
    const ClientCosts costs = clientCosts(clients, options.clientRuns);
    for (std::size_t i = 0; i < withClients.size(); ++i) {
        for (const auto field : kClientFields) sampleOf(withClients[i]).*field = costs.at(i).*field;
    }
    if (index < 0) return;  // the warm-up round
    r.insnCounted = r.insnCounted && ours.insn > 0 && base.insn > 0;
    for (std::size_t i = 0; i < std::size(kFigures); ++i) {
        const Figure& figure = kFigures[i];
        r.ours[i].add({ours.*figure.field, base.*figure.field});
        if (glibc) r.glibc[i].add({other.*figure.field, base.*figure.field});
        if (figure.noDelayRow) r.noDelay[i].add({noDelay.*figure.field, base.*figure.field});
    }
    r.oursMajor.push_back(ours.major);
    r.baseMajor.push_back(base.major);
    std::fprintf(stderr,
                 "round %d: sequential %.0f/%.0f, %d connectors %.0f/%.0f ex/s, client %.0f/%.0f us, %.0f/%.0f KiB, "
                 "%.1f/%.1f minor faults (ours/baseline)",
                 index + 1, ours.seq, base.seq, options.connectors, ours.par, base.par, ours.time, base.time, ours.rss,
                 base.rss, ours.minor, base.minor);
    if (glibc) {
        std::fprintf(stderr, "; glibc build: %.0f, %.0f ex/s, client %.0f us, %.0f KiB", other.seq, other.par,
                     other.time, other.rss);
    }
    std::fprintf(stderr, "\n");
}

std::vector<std::string> openFigures(const Rounds& r) {
    std::vector<std::string> open;
    for (std::size_t i = 0; i < std::size(kFigures); ++i) {
        const Figure& figure = kFigures[i];
        if (figure.target && judgeMedian(r.ours[i].ratios, *figure.target) == Verdict::Inconclusive) {
            open.emplace_back(figure.name);
        }
    }
    if (judgeMedian(r.oursMajor, kMajorTarget) == Verdict::Inconclusive) open.emplace_back("client, major faults");
    return open;
}

}  // namespace

void runThroughput(const Options& options, Tally& tally) {
    Rounds r;
    if (!options.quick) round(r, options, -1);
    const int done = runRounds(
        {options.rounds, options.maxRounds, 10, "rounds"}, [&](int index) { round(r, options, index); },
        [&] { return openFigures(r); });

    std::printf("## Server and client against the baselines\n\n");
    std::printf(
        "%s of %d exchanges (%d with %d connectors) and %s a side.\n"
        "Ours and baseline: medians across rounds. Ratio: ours over the baseline, the median of the rounds'\n"
        "own ratios, with the 95%% confidence interval of that median (coverage %.1f%% with %s).\n",
        roundsText(done, options.rounds, options.maxRounds, "paired round", "paired rounds").c_str(), options.exchanges,
        options.exchanges * kParallelFactor, options.connectors,
        quantity(options.clientRuns, "client run", "client runs").c_str(),
        medianInterval(r.ours[0].ratios).coverage * 100, quantity(done, "round", "rounds").c_str());
    if (programs().glibcServerToo || programs().glibcClientToo) {
        std::printf(
            "Rows marked \"glibc build\" measure the project's own glibc build of the same program in the same\n"
            "rounds, against the same baseline, as information.\n");
    }
    std::printf(
        "Rows marked \"plain + TCP_NODELAY\" measure the plain server with the one call more that ours must\n"
        "make, TCP_NODELAY on each connection, in the same rounds against the same baseline, as information.\n");
    std::printf("\n");
    Table table = pairedTable();
    for (std::size_t i = 0; i < std::size(kFigures); ++i) {
        const Figure& figure = kFigures[i];
        if (figure.field == &Sample::insn && !r.insnCounted) continue;
        pairedRow(table, tally, figure.name, r.ours[i], figure.unit, figure.decimals, figure.target);
        if (figure.glibcRow && glibcApart(figure)) {
            pairedRow(table, tally, std::string(figure.name) + ", glibc build", r.glibc[i], figure.unit,
                      figure.decimals, std::nullopt);
        }
        if (figure.noDelayRow) {
            pairedRow(table, tally, std::string(figure.name) + ", plain + TCP_NODELAY", r.noDelay[i], figure.unit,
                      figure.decimals, std::nullopt);
        }
    }
    addRow(table, {"client, major faults per run", fixed(median(r.oursMajor), 2), fixed(median(r.baseMajor), 2), "",
                   intervalText(medianInterval(r.oursMajor), 2), targetText(kMajorTarget),
                   verdictText(tally.note(judgeMedian(r.oursMajor, kMajorTarget)))});
    printTable(table);
    std::printf("\n");
    std::fflush(stdout);
}

}  // namespace bench
