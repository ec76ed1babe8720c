// Soak: whether the cost of an exchange grows as a server serves more of
// them. Our server and the baseline side by side in one namespace (ours on
// port 12000, the baseline on 12001), made to serve blocks of 1 000
// sequential exchanges in turn, alternating which goes first. The time of
// each block is set against the baseline's block beside it, so that a
// machine that slows down over the soak (or a kernel whose tables fill with
// TIME_WAIT) slows both alike and only a cost that grows in our server moves
// the ratio. Where the machine counts instructions, our server's user-space
// instructions per exchange are kept too: they would grow with any state
// kept per exchange, and do not drift with the machine. Leaked descriptors
// and memory are the end-to-end leak test's (tests/e2e_test.cpp): exact
// there, they need no timing.

#include "bench.hpp"

#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>

namespace bench {
namespace {

// Blocks of each server compared, early and late, at most.
constexpr std::size_t kMaxWindow = 20;

// The time of a block of exchanges of each server, alternating, over the
// first and the last window blocks.
struct Soak {
    int exchanges = 0;
    std::size_t window = 0;
    std::array<double, kMaxWindow> oursEarly{}, baseEarly{}, oursLate{}, baseLate{};  // microseconds per exchange
    double instructionsEarly = -1, instructionsLate = -1;                             // -1: not counted
};

Soak soak(const Options& options) {
    const int blocks = std::max(options.soak / 1000, 2);
    return isolated([&] {
        RunningServer ours = startServer(Side::Ours);
        RunningServer base = startServer(Side::Baseline, kBesidePort);
        timedExchanges(options.warmUp, 1);
        timedExchanges(options.warmUp, 1, kBesidePort);
        // What the server makes once, the first time a peer is set aside,
        // would otherwise count as a cost of the early blocks.
        primeSetAside(ours.pid);
        Soak s;
        s.exchanges = blocks * 1000;
        const int counter = instructionCounter(ours.pid, true);
        if (counter >= 0) ioctl(counter, PERF_EVENT_IOC_ENABLE, 0);
        std::vector<double> oursUs;
        std::vector<double> baseUs;
        std::vector<double> instructions;
        double counted = 0;
        for (int block = 1; block < blocks; ++block) {
            const auto oursBlock = [&] {
                oursUs.push_back(timedExchanges(1000, 1) * 1e3);
                const double total = counter >= 0 ? readCounter(counter) : -1;
                instructions.push_back((total - counted) / 1000);
                counted = total;
            };
            const auto baseBlock = [&] { baseUs.push_back(timedExchanges(1000, 1, kBesidePort) * 1e3); };
            if (block % 2 == 0) {
                oursBlock();
                baseBlock();
            } else {
                baseBlock();
                oursBlock();
            }
        }
        if (counter >= 0) close(counter);
        stopServer(base);
        stopServer(ours);
        if (counter >= 0) {
            const std::size_t window = std::max<std::size_t>(1, std::min<std::size_t>(10, instructions.size() / 2));
            const auto from = instructions.begin();
            const auto to = instructions.end();
            s.instructionsEarly = median(std::vector<double>(from, from + static_cast<long>(window)));
            s.instructionsLate = median(std::vector<double>(to - static_cast<long>(window), to));
        }
        const std::size_t measured = oursUs.size();
        s.window = std::max<std::size_t>(1, std::min<std::size_t>(kMaxWindow, measured / 4));
        for (std::size_t j = 0; j < s.window; ++j) {
            const std::size_t k = measured - s.window + j;
            s.oursEarly[j] = oursUs[j];
            s.baseEarly[j] = baseUs[j];
            s.oursLate[j] = oursUs[k];
            s.baseLate[j] = baseUs[k];
        }
        return s;
    });
}

}  // namespace

void runSoak(const Options& options, Tally& tally) {
    const Soak s = soak(options);
    std::fprintf(stderr, "soak: %d exchanges of ours beside as many of the baseline\n", s.exchanges);
    Series early;
    Series late;
    std::vector<double> growth;
    for (std::size_t j = 0; j < s.window; ++j) {
        early.add({s.oursEarly[j], s.baseEarly[j]});
        late.add({s.oursLate[j], s.baseLate[j]});
        growth.push_back(late.ratios.back() / early.ratios.back());
    }
    std::printf("## Soak: %d exchanges against one server\n\n", s.exchanges);
    const auto window = static_cast<long>(s.window);
    const std::string blocks = window == 1 ? "block" : quantity(window, "block", "blocks");
    const std::string pairs =
        window == 1 ? "that pair of blocks" : "each of those " + quantity(window, "pair", "pairs") + " of blocks";
    std::printf(
        "Our server (port 12000) and the baseline (port 12001) in one namespace, blocks of 1 000 sequential\n"
        "exchanges in turn. Time per exchange over the first and the last %s of each. The growth is,\n"
        "for %s, (ours/baseline late) over (ours/baseline early), with the 95%%\n"
        "confidence interval of its median. Leaked descriptors and memory are the end-to-end leak test's.\n\n",
        blocks.c_str(), pairs.c_str());
    Table table = pairedTable();
    pairedRow(table, tally, "soak, time per exchange, early", early, "us", 2, std::nullopt);
    pairedRow(table, tally, "soak, time per exchange, late", late, "us", 2, std::nullopt);
    const Target growthTarget{.atLeast = false, .limit = 1.10, .subject = ""};
    const Interval interval = medianInterval(growth);
    addRow(table, {"soak, growth of the time ratio", "", "", fixed(median(growth), 3), intervalText(interval, 3),
                   targetText(growthTarget), verdictText(tally.note(judge(interval, growthTarget)))});
    if (s.instructionsEarly > 0) {
        const Target workTarget{.atLeast = false, .limit = 1.05, .subject = ""};
        const double workGrowth = s.instructionsLate / s.instructionsEarly;
        addRow(table,
               {"soak, user-space instructions/ex.",
                fixed(s.instructionsEarly, 0) + " then " + fixed(s.instructionsLate, 0), "", fixed(workGrowth, 3), "",
                targetText(workTarget), verdictText(tally.note(judge({workGrowth, workGrowth, 1}, workTarget)))});
    }
    printTable(table);
    std::printf("\n");
    std::fflush(stdout);
}

}  // namespace bench
