// Measures server and client as users run them, each figure side by side
// with a minimal baseline measured in the same run:
//   - server throughput, sequential and with 8 connectors at once, against a
//     plain accept/recv/send/close server compiled in here (throughput.cpp);
//   - client cost, the whole process run many times, against a plain
//     statically linked client (client_runs.cpp);
//   - a flood: talking peers' latency and throughput with a crowd of silent
//     connections open, against the same without them (flood.cpp);
//   - a soak of one server: descriptors and memory must not grow, and the
//     cost of an exchange must stay flat (soak.cpp).
// Every measurement runs in a fresh network namespace, so that no TIME_WAIT
// left by one slows the next. Needs root (for the namespaces).

#include "bench.hpp"

#include <signal.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

using namespace bench;

int parseOption(const char* text, const char* name) {
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (*end != '\0' || value <= 0 || value > 100'000'000) {
        std::fprintf(stderr, "bench: bad value for %s: %s\n", name, text);
        std::exit(2);
    }
    return static_cast<int>(value);
}

// A flood row: one figure with the silent connections and one without.
void floodRow(const char* what, double withSilent, double without, const char* unit, int decimals, const char* target,
              bool ok) {
    char ours[64];
    char base[64];
    char ratio[32];
    std::snprintf(ours, sizeof ours, "%.*f %s", decimals, withSilent, unit);
    std::snprintf(base, sizeof base, "%.*f %s", decimals, without, unit);
    std::snprintf(ratio, sizeof ratio, "%.3f", withSilent / without);
    row(what, ours, base, ratio, target, ok);
}

void printSoak(const Soak& soak, int& missed) {
    std::printf("\nsoak of %d exchanges against one server:\n", soak.exchanges);
    const double growth = soak.usLate / soak.usEarly;
    std::printf("  open descriptors after 1 000: %.0f, after all: %.0f  %s\n", soak.fdsEarly, soak.fdsLate,
                verdict(soak.fdsEarly == soak.fdsLate, missed) ? "equal (met)" : "DIFFER (MISS)");
    std::printf("  resident KiB after 1 000: %.0f, after all: %.0f  %s\n", soak.rssEarly, soak.rssLate,
                verdict(soak.rssEarly == soak.rssLate, missed) ? "equal (met)" : "DIFFER (MISS)");
    // Flatness is judged on the instructions where they can be counted, on
    // the time otherwise.
    if (soak.instructionsEarly > 0) {
        const double workGrowth = soak.instructionsLate / soak.instructionsEarly;
        std::printf("  user-space instructions per exchange, first blocks: %.0f, last blocks: %.0f, ratio %.3f  %s\n",
                    soak.instructionsEarly, soak.instructionsLate, workGrowth,
                    verdict(workGrowth <= 1.05, missed) ? "flat (met, <= 1.05)" : "GROWS (MISS)");
        std::printf("  time per exchange, first blocks: %.2f us, last blocks: %.2f us, ratio %.3f  (info)\n",
                    soak.usEarly, soak.usLate, growth);
    } else {
        std::printf("  time per exchange, first blocks: %.2f us, last blocks: %.2f us, ratio %.3f  %s\n", soak.usEarly,
                    soak.usLate, growth, verdict(growth <= 1.10, missed) ? "flat (met, <= 1.10)" : "GROWS (MISS)");
    }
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
        else if (flag == "--silent") options.silent = parseOption(argv[i + 1], "--silent");
        else wellFormed = false;
    }
    if (!wellFormed) {
        std::fprintf(stderr, "usage: bench [--rounds N] [--exchanges N] [--client-runs N] [--soak N] [--silent N]\n");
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
    Series seq;
    Series par;
    Series cpu;
    Series time;
    Series rss;
    Series insn;
    for (int round = -1; round < options.rounds; ++round) {
        const Side first = round % 2 ? Side::Baseline : Side::Ours;
        const Side second = first == Side::Ours ? Side::Baseline : Side::Ours;
        Pair seqPair;
        Pair parPair;
        Pair cpuPair;
        Pair timePair;
        Pair rssPair;
        Pair insnPair;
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
    const Flood crowd = flood(options);
    std::fprintf(stderr, "flood: %zu exchanges quiet, %zu with %d silent peers, the last answered after %.1f s\n",
                 crowd.quietLatency.size(), crowd.floodLatency.size(), options.silent, crowd.lastAnsweredSeconds);
    const Soak soaked = soak(options);

    int missed = 0;
    printHeader(options);
    row("server, sequential", seq, "ex/s", ">= 0.97", verdict(seq.ratio() >= 0.97, missed));
    row("server, 8 connectors", par, "ex/s", ">= 0.97", verdict(par.ratio() >= 0.97, missed));
    // Not targets of their own: the work behind the throughput, less
    // exposed to a busy machine than the wall-clock figures.
    row("server, CPU per exchange", cpu, "us", "(info)", true);
    if (!insn.ratios.empty()) row("server, instructions/ex.", insn, "", "(info)", true);
    row("client, wall time per run", time, "us", "<= 1.10", verdict(time.ratio() <= 1.10, missed));
    row("client, peak RSS", rss, "KiB", "<= 1.2", verdict(rss.ratio() <= 1.2, missed));
    const double p99 = percentile(crowd.floodLatency, 0.99) * 1e3;
    const double worst = percentile(crowd.floodLatency, 1.0) * 1e3;
    floodRow("flood, latency median", median(crowd.floodLatency) * 1e3, median(crowd.quietLatency) * 1e3, "ms", 3,
             "(info)", true);
    floodRow("flood, latency p99", p99, percentile(crowd.quietLatency, 0.99) * 1e3, "ms", 3, "<= 50 ms",
             verdict(p99 <= 50, missed));
    floodRow("flood, latency max", worst, percentile(crowd.quietLatency, 1.0) * 1e3, "ms", 3, "<= 250 ms",
             verdict(worst <= 250, missed));
    floodRow("flood, sequential", crowd.floodRate, crowd.quietRate, "ex/s", 0, "ratio>=0.9",
             verdict(crowd.floodRate / crowd.quietRate >= 0.9, missed));
    printSoak(soaked, missed);
    std::filesystem::remove_all(scratch);
    return missed == 0 ? 0 : 1;
}
