// Measures server and client as users run them, each figure beside a
// baseline measured in the same run:
//   - server throughput, sequential and with 8 connectors at once, against a
//     plain accept/recv/send/close server compiled in here (throughput.cpp);
//   - client cost, the whole process run many times, against a plain
//     statically linked client: time, peak RSS and page faults
//     (client_runs.cpp);
//   - the system calls each server makes per exchange, counted by the
//     kernel's tracepoints, and the share of connections ours sets aside
//     (syscalls.cpp);
//   - a flood: talking peers' latency and throughput while a crowd of silent
//     connections larger than the listen backlog arrives and waits out its
//     10 s, paired with the same without the crowd (flood.cpp);
//   - a soak of our server beside the baseline: descriptors and memory must
//     not grow, and the cost of an exchange must stay flat (soak.cpp).
// Timed figures come from paired rounds, the two sides back to back in an
// order that alternates, so that a slow phase of the machine hits both; each
// is judged on the 95% confidence interval of the median of the rounds' own
// ratios, and a group whose verdict is still open runs more rounds, up to a
// bound. Every measurement runs in a fresh network namespace, so that no
// TIME_WAIT left by one slows the next. Needs root (for the namespaces, the
// flood's somaxconn and the tracepoints).
//
// Exit status: 0 when every target is met, 1 when any is missed, 3 when none
// is missed but some could not be decided within the bound, 2 when a
// measurement failed or the options were wrong.

#include "bench.hpp"

#include <signal.h>
#include <stdlib.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>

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

std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one;
    std::string five;
    std::string fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

const Table kPairedHeader{{"figure", "ours", "baseline", "ratio", "95% CI", "target", "verdict"}, {}};

// The verdict on a figure judged on the rounds' ratios.
Verdict ratioVerdict(const Series& series, const Target& target) {
    return judge(medianInterval(series.ratios), target);
}

// A row of a figure measured on both sides in each round: the medians of
// each side, the median of the rounds' own ratios and its interval.
void pairedRow(Table& table, Tally& tally, const char* figure, const Series& series, const char* unit, int decimals,
               const std::optional<Target>& target, const char* targetText) {
    const std::string suffix = *unit != '\0' ? std::string(" ") + unit : std::string();
    const Verdict verdict = target ? tally.note(ratioVerdict(series, *target)) : Verdict::Info;
    addRow(table, {figure, fixed(median(series.ours), decimals) + suffix, fixed(median(series.base), decimals) + suffix,
                   fixed(median(series.ratios), 3), intervalText(medianInterval(series.ratios), 3),
                   target ? targetText : "(info)", verdictText(verdict)});
}

// ---- Throughput and client costs ----

struct Rounds {
    Series seq, par, cpu, insn, time, rss, minor, major;
};

// Zero or more major faults per run: judged on ours alone.
Verdict majorVerdict(const Rounds& r) {
    return judge(medianInterval(r.major.ours), {false, 0});
}

const Target kSeqTarget{true, 0.97};
const Target kParTarget{true, 0.97};
const Target kTimeTarget{false, 1.10};
const Target kRssTarget{false, 1.2};
const Target kMinorTarget{false, 1.10};

std::vector<std::string> openVerdicts(const Rounds& r) {
    std::vector<std::pair<const char*, Verdict>> all{{"server, sequential", ratioVerdict(r.seq, kSeqTarget)},
                                                     {"server, 8 connectors", ratioVerdict(r.par, kParTarget)},
                                                     {"client, wall time", ratioVerdict(r.time, kTimeTarget)},
                                                     {"client, peak RSS", ratioVerdict(r.rss, kRssTarget)},
                                                     {"client, minor faults", ratioVerdict(r.minor, kMinorTarget)},
                                                     {"client, major faults", majorVerdict(r)}};
    std::vector<std::string> open;
    for (const auto& [name, verdict] : all) {
        if (verdict == Verdict::Inconclusive) open.emplace_back(name);
    }
    return open;
}

std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
    return text;
}

void throughputRound(Rounds& r, const Options& options, int round, const std::string& ourClient,
                     const std::string& baseClient) {
    const Side first = round % 2 != 0 ? Side::Baseline : Side::Ours;
    const Side second = first == Side::Ours ? Side::Baseline : Side::Ours;
    Pair seq;
    Pair par;
    Pair cpu;
    Pair insn;
    Pair time;
    Pair rss;
    Pair minor;
    Pair major;
    for (Side side : {first, second}) {
        const bool ours = side == Side::Ours;
        const auto sequential = throughput(side, options, 1);
        seq.of(ours) = sequential[0];
        insn.of(ours) = sequential[2];
        const auto parallel = throughput(side, options, options.connectors);
        par.of(ours) = parallel[0];
        cpu.of(ours) = parallel[1];
        const ClientCost cost = clientCost((ours ? ourClient : baseClient).c_str(), options.clientRuns);
        time.of(ours) = cost.seconds * 1e6;
        rss.of(ours) = cost.peakKb;
        minor.of(ours) = cost.minorFaults;
        major.of(ours) = cost.majorFaults;
    }
    if (round < 0) return;  // the warm-up round
    r.seq.add(seq);
    if (insn.ours > 0 && insn.base > 0) r.insn.add(insn);
    r.par.add(par);
    r.cpu.add(cpu);
    r.time.add(time);
    r.rss.add(rss);
    r.minor.add(minor);
    // Ratios of zero faults mean nothing; the major faults are judged on
    // ours alone.
    r.major.ours.push_back(major.ours);
    r.major.base.push_back(major.base);
    std::fprintf(stderr,
                 "round %d: sequential %.0f/%.0f, %d connectors %.0f/%.0f ex/s, client %.0f/%.0f us, %.0f/%.0f KiB, "
                 "%.1f/%.1f minor faults (ours/baseline)\n",
                 round + 1, seq.ours, seq.base, options.connectors, par.ours, par.base, time.ours, time.base, rss.ours,
                 rss.base, minor.ours, minor.base);
}

void runThroughput(const Options& options, const std::string& ourClient, const std::string& baseClient, Tally& tally) {
    Rounds r;
    int done = 0;
    int planned = options.rounds;
    throughputRound(r, options, -1, ourClient, baseClient);
    for (;;) {
        for (; done < planned; ++done) throughputRound(r, options, done, ourClient, baseClient);
        const std::vector<std::string> open = openVerdicts(r);
        if (open.empty()) break;
        if (done >= options.maxRounds) {
            std::fprintf(stderr, "after %d rounds (the bound), still inconclusive: %s\n", done, joined(open).c_str());
            break;
        }
        planned = std::min(options.maxRounds, done + 10);
        std::fprintf(stderr, "after %d rounds, inconclusive: %s; %d more rounds (at most %d in all)\n", done,
                     joined(open).c_str(), planned - done, options.maxRounds);
    }

    std::printf("## Server and client against the baselines\n\n");
    std::printf(
        "%d paired rounds (at least %d, at most %d) of %d exchanges (%d with %d connectors) and %d client runs a\n"
        "side. Ours and baseline: medians across rounds. Ratio: ours over the baseline, the median of the\n"
        "rounds' own ratios, with the 95%% confidence interval of that median (coverage %.1f%% with %d rounds).\n\n",
        done, options.rounds, options.maxRounds, options.exchanges, options.exchanges * kParallelFactor,
        options.connectors, options.clientRuns, medianInterval(r.seq.ratios).coverage * 100, done);
    Table table = kPairedHeader;
    pairedRow(table, tally, "server, sequential", r.seq, "ex/s", 0, kSeqTarget, "ratio >= 0.97");
    pairedRow(table, tally, "server, 8 connectors", r.par, "ex/s", 0, kParTarget, "ratio >= 0.97");
    pairedRow(table, tally, "server, CPU per exchange", r.cpu, "us", 1, std::nullopt, "");
    if (!r.insn.ratios.empty()) pairedRow(table, tally, "server, instructions/ex.", r.insn, "", 0, std::nullopt, "");
    pairedRow(table, tally, "client, wall time per run", r.time, "us", 0, kTimeTarget, "ratio <= 1.10");
    pairedRow(table, tally, "client, peak RSS", r.rss, "KiB", 0, kRssTarget, "ratio <= 1.2");
    pairedRow(table, tally, "client, minor faults per run", r.minor, "", 1, kMinorTarget, "ratio <= 1.10");
    const Interval major = medianInterval(r.major.ours);
    addRow(table, {"client, major faults per run", fixed(median(r.major.ours), 2), fixed(median(r.major.base), 2), "",
                   intervalText(major, 2), "ours = 0", verdictText(tally.note(majorVerdict(r)))});
    printTable(table);
    std::printf("\n");
    std::fflush(stdout);
}

// ---- System calls ----

constexpr int kCountRounds = 3;
constexpr std::size_t kLoads = 3;
constexpr Load kLoadOrder[kLoads] = {Load::Sequential, Load::Parallel, Load::Burst};

std::string percent(double share) {
    return fixed(share * 100, 1) + " %";
}

std::string rangeText(const std::vector<double>& values, int decimals) {
    const auto [low, high] = std::minmax_element(values.begin(), values.end());
    return span(fixed(*low, decimals), fixed(*high, decimals));
}

// The calls a connection whose request is there makes, by name, from one
// round's bursts: the accepts that returned it, and every other call but the
// waits (shared by whatever a wake-up finds ready).
std::vector<std::pair<std::string, double>> costWhenThere(const SyscallCount& burst) {
    std::vector<std::pair<std::string, double>> cost;
    for (const auto& [name, calls] : burst.byName) {
        double each = calls / burst.taken;
        if (name == "accept") each = burst.takenByAccept / burst.taken;
        if (name == "accept4") each = burst.takenByAccept4 / burst.taken;
        if (isWaitCall(name)) each = 0;
        cost.emplace_back(name, each);
    }
    return cost;
}

// The calls by name beyond those that its connections would have made had
// every request been there, summed over one round's sequential and
// 8-connector runs, with the connections set aside in them.
struct Beyond {
    std::vector<std::pair<std::string, double>> byName;
    double setAside = 0, registrations = 0;
};

Beyond beyondThere(const std::vector<SyscallCount>& runs, const SyscallCount& burst) {
    Beyond beyond;
    const auto cost = costWhenThere(burst);
    for (const auto& [name, each] : cost) beyond.byName.emplace_back(name, 0);
    for (const SyscallCount& run : runs) {
        beyond.setAside += run.setAside;
        beyond.registrations += run.registrations;
        for (std::size_t i = 0; i < cost.size(); ++i) {
            beyond.byName[i].second += run.byName[i].second - cost[i].second * run.taken;
        }
    }
    return beyond;
}

void runSyscalls(const Options& options, Tally& tally) {
    // [load][round] for each side.
    std::vector<std::vector<SyscallCount>> ours(kLoads);
    std::vector<std::vector<SyscallCount>> base(kLoads);
    bool counted = true;
    for (int round = 0; round < kCountRounds && counted; ++round) {
        for (std::size_t l = 0; l < kLoads && counted; ++l) {
            const Side first = (round + static_cast<int>(l)) % 2 != 0 ? Side::Baseline : Side::Ours;
            for (const Side side : {first, first == Side::Ours ? Side::Baseline : Side::Ours}) {
                SyscallCount count = countSyscalls(side, kLoadOrder[l], options);
                counted = counted && count.counted;
                (side == Side::Ours ? ours : base)[l].push_back(std::move(count));
            }
            if (!counted) break;
            const SyscallCount& o = ours[l].back();
            const SyscallCount& b = base[l].back();
            std::fprintf(stderr,
                         "counting round %d, %s: %.3f/%.3f calls per exchange, %.1f%% set aside (ours/baseline)\n",
                         round + 1, loadName(kLoadOrder[l]), o.total / o.exchanges, b.total / b.exchanges,
                         100 * o.setAside / o.taken);
        }
    }

    std::printf("## System calls, counted on the server\n\n");
    Table table{{"figure", "ours", "baseline", "ratio", "rounds' range", "target", "verdict"}, {}};
    if (!counted) {
        std::printf(
            "Not counted: no syscall tracepoints that this user may count (they need root: tracefs and perf\n"
            "tracepoint events).\n\n");
        addRow(table, {"calls per connection, request there", "not counted", "not counted", "", "", "<= baseline + 1",
                       verdictText(tally.note(Verdict::Inconclusive))});
        addRow(table, {"epoll_ctl ADD per set-aside connection", "not counted", "", "", "", "= 1",
                       verdictText(tally.note(Verdict::Inconclusive))});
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
        addRow(table, {std::string("calls per exchange, ") + loadName(kLoadOrder[l]),
                       fixed(median(perExchange.ours), 3), fixed(median(perExchange.base), 3),
                       fixed(median(perExchange.ratios), 3), rangeText(perExchange.ratios, 3), "(info)", ""});
    }
    for (std::size_t l = 0; l < kLoads; ++l) {
        std::vector<double> shares;
        for (const SyscallCount& count : ours[l]) shares.push_back(count.setAside / count.taken);
        const std::string figure = std::string("set aside, ") + loadName(kLoadOrder[l]);
        const auto [low, high] = std::minmax_element(shares.begin(), shares.end());
        const std::string spread = span(percent(*low), percent(*high));
        // Where every request is there, none may be set aside.
        const bool burst = kLoadOrder[l] == Load::Burst;
        addRow(table, {figure, percent(median(shares)), "", "", spread, burst ? "0 %" : "(info)",
                       burst ? verdictText(tally.note(*high == 0 ? Verdict::Met : Verdict::Missed)) : ""});
    }
    // The cost of a connection whose request is there, from the bursts:
    // exact, so every round must meet it.
    std::vector<double> oursThere;
    std::vector<double> baseThere;
    bool thereOk = true;
    for (std::size_t i = 0; i < ours[2].size(); ++i) {
        oursThere.push_back(ours[2][i].perConnection());
        baseThere.push_back(base[2][i].perConnection());
        thereOk = thereOk && oursThere.back() <= baseThere.back() + 1 + 1e-9;
    }
    addRow(table, {"calls per connection, request there", fixed(median(oursThere), 3), fixed(median(baseThere), 3), "",
                   rangeText(oursThere, 3), "<= baseline + 1",
                   verdictText(tally.note(thereOk ? Verdict::Met : Verdict::Missed))});
    // What a set-aside connection adds, from the sequential and 8-connector
    // rounds: its registration with epoll (exactly one), and all it adds.
    std::vector<double> registrations;
    std::vector<double> added;
    Beyond pooled;
    for (std::size_t i = 0; i < ours[0].size(); ++i) {
        const Beyond beyond = beyondThere({ours[0][i], ours[1][i]}, ours[2][i]);
        if (pooled.byName.empty()) pooled.byName = std::vector<std::pair<std::string, double>>(beyond.byName.size());
        for (std::size_t n = 0; n < beyond.byName.size(); ++n) {
            pooled.byName[n].first = beyond.byName[n].first;
            pooled.byName[n].second += beyond.byName[n].second;
        }
        pooled.setAside += beyond.setAside;
        if (beyond.setAside == 0) continue;
        registrations.push_back(beyond.registrations / beyond.setAside);
        double all = 0;
        for (const auto& entry : beyond.byName) all += entry.second;
        added.push_back(all / beyond.setAside);
    }
    if (registrations.empty()) {
        addRow(table, {"epoll_ctl ADD per set-aside connection", "none set aside", "", "", "", "= 1",
                       verdictText(tally.note(Verdict::Inconclusive))});
    } else {
        const bool exact = std::all_of(registrations.begin(), registrations.end(),
                                       [](double value) { return value > 1 - 1e-9 && value < 1 + 1e-9; });
        addRow(table,
               {"epoll_ctl ADD per set-aside connection", fixed(median(registrations), 3), "", "",
                rangeText(registrations, 3), "= 1", verdictText(tally.note(exact ? Verdict::Met : Verdict::Missed))});
        addRow(table, {"calls a set-aside connection adds", fixed(median(added), 3), "", "", rangeText(added, 3),
                       "(info)", ""});
    }
    printTable(table);

    std::printf("\nCalls per exchange by name, all rounds together:\n\n");
    for (std::size_t l = 0; l < kLoads; ++l) {
        for (const bool isOurs : {true, false}) {
            const auto& runs = isOurs ? ours[l] : base[l];
            std::vector<double> calls(runs.front().byName.size(), 0);
            double exchanges = 0;
            double taken = 0;
            double failed = 0;
            for (const SyscallCount& count : runs) {
                exchanges += count.exchanges;
                taken += count.taken;
                failed += count.acceptsFailed;
                for (std::size_t n = 0; n < calls.size(); ++n) calls[n] += count.byName[n].second;
            }
            std::string line;
            for (std::size_t n = 0; n < calls.size(); ++n) {
                if (calls[n] == 0) continue;
                line += line.empty() ? " " : ", ";
                line += runs.front().byName[n].first;
                line += ' ';
                line += fixed(calls[n] / exchanges, 3);
            }
            std::printf("- %s, %s:%s (accepts that returned a connection %s, that did not %s)\n",
                        isOurs ? "ours" : "baseline", loadName(kLoadOrder[l]), line.c_str(),
                        fixed(taken / exchanges, 3).c_str(), fixed(failed / exchanges, 3).c_str());
        }
    }
    if (pooled.setAside > 0) {
        std::string line;
        for (const auto& [name, calls] : pooled.byName) {
            const double each = calls / pooled.setAside;
            if (each > -0.0005 && each < 0.0005) continue;
            line += line.empty() ? " " : ", ";
            line += name;
            line += ' ';
            line += fixed(each, 3);
        }
        std::printf(
            "\nWhat a set-aside connection adds, by name, per set-aside connection (sequential and 8 connectors,\n"
            "all rounds; beyond what its connections would have made with every request there):%s\n",
            line.c_str());
    }
    std::printf("\n");
    std::fflush(stdout);
}

// ---- The flood ----

const Target kFloodRateTarget{true, 0.9};
const Target kP99Target{false, 0.050};
const Target kMaxTarget{false, 0.250};
const Target kAnswerTarget{false, 12};

struct FloodSeries {
    std::vector<FloodRound> rounds;
    std::vector<double> of(double FloodRound::*field) const {
        std::vector<double> values;
        for (const FloodRound& r : rounds) values.push_back(r.*field);
        return values;
    }
    std::vector<double> rateRatios() const {
        std::vector<double> values;
        for (const FloodRound& r : rounds) values.push_back(r.crowdRate / r.quietRate);
        return values;
    }
};

std::vector<std::string> openFloodVerdicts(const FloodSeries& f) {
    std::vector<std::pair<const char*, Verdict>> all{
        {"throughput", judge(medianInterval(f.rateRatios()), kFloodRateTarget)},
        {"latency p99", judge(medianInterval(f.of(&FloodRound::crowdP99)), kP99Target)},
        {"latency max", judge(medianInterval(f.of(&FloodRound::crowdMax)), kMaxTarget)},
        {"last answer", judge(medianInterval(f.of(&FloodRound::lastAnswer)), kAnswerTarget)}};
    std::vector<std::string> open;
    for (const auto& [name, verdict] : all) {
        if (verdict == Verdict::Inconclusive) open.emplace_back(name);
    }
    return open;
}

void runFlood(const Options& options, Tally& tally) {
    FloodSeries f;
    int planned = options.floodRounds;
    for (;;) {
        while (static_cast<int>(f.rounds.size()) < planned) {
            const int round = static_cast<int>(f.rounds.size());
            const FloodRound r = floodRound(options, round);
            f.rounds.push_back(r);
            std::fprintf(stderr,
                         "flood round %d (%s first): %.0f exchanges a block, %.0f/%.0f ex/s, p99 %.3f/%.3f ms, max "
                         "%.1f/%.1f ms (crowd/quiet); silent peers answered after %.2f to %.2f s, %.0f left; listen "
                         "queue overflows %.0f, drops %.0f, SYN cookies %.0f, handshakes resent %.0f%s\n",
                         round + 1, round % 2 == 0 ? "quiet" : "crowd", r.exchanges, r.crowdRate, r.quietRate,
                         r.crowdP99 * 1e3, r.quietP99 * 1e3, r.crowdMax * 1e3, r.quietMax * 1e3, r.firstAnswer,
                         r.lastAnswer, r.unanswered, r.listenOverflows, r.listenDrops, r.cookiesSent,
                         r.handshakesResent, r.windowShort > 0 ? "; timed block ended before the last answer" : "");
        }
        const std::vector<std::string> open = openFloodVerdicts(f);
        const int done = static_cast<int>(f.rounds.size());
        if (open.empty()) break;
        if (done >= options.floodMaxRounds) {
            std::fprintf(stderr, "after %d flood rounds (the bound), still inconclusive: %s\n", done,
                         joined(open).c_str());
            break;
        }
        planned = std::min(options.floodMaxRounds, done + 2);
        std::fprintf(stderr, "after %d flood rounds, inconclusive: %s; %d more (at most %d in all)\n", done,
                     joined(open).c_str(), planned - done, options.floodMaxRounds);
    }
    const int done = static_cast<int>(f.rounds.size());
    double shortWindows = 0;
    for (const FloodRound& r : f.rounds) shortWindows += r.windowShort;

    std::printf("## Flood: %d silent peers against a listen backlog of 64\n\n", options.silent);
    std::printf(
        "%d paired rounds (at least %d, at most %d), each in a fresh namespace with somaxconn 64: a block of\n"
        "talking peers' sequential exchanges with the crowd and one of as many without it (median %.0f a block),\n"
        "in alternating order. Columns: medians across rounds of each round's figure, with the crowd and without;\n"
        "the interval is the 95%% confidence interval of the median of the judged figure (coverage %.1f%%). A\n"
        "round with a silent peer left unanswered counts its last answer as 30 s, the deadline.\n\n",
        done, options.floodRounds, options.floodMaxRounds, median(f.of(&FloodRound::exchanges)),
        medianInterval(f.rateRatios()).coverage * 100);
    Table table{{"figure", "with the crowd", "without", "ratio", "95% CI", "target", "verdict"}, {}};
    const std::vector<double> ratios = f.rateRatios();
    addRow(table, {"talking peers, throughput", fixed(median(f.of(&FloodRound::crowdRate)), 0) + " ex/s",
                   fixed(median(f.of(&FloodRound::quietRate)), 0) + " ex/s", fixed(median(ratios), 3),
                   intervalText(medianInterval(ratios), 3), "ratio >= 0.9",
                   verdictText(tally.note(judge(medianInterval(ratios), kFloodRateTarget)))});
    const auto latencyRow = [&](const char* figure, double FloodRound::*crowd, double FloodRound::*quiet,
                                const std::optional<Target>& target, const char* targetText) {
        std::vector<double> crowdMs = f.of(crowd);
        std::vector<double> quietMs = f.of(quiet);
        for (double& value : crowdMs) value *= 1e3;
        for (double& value : quietMs) value *= 1e3;
        const Interval interval = medianInterval(crowdMs);
        const Verdict verdict =
            target ? tally.note(judge(interval, {target->atLeast, target->limit * 1e3})) : Verdict::Info;
        addRow(table, {figure, fixed(median(crowdMs), 3) + " ms", fixed(median(quietMs), 3) + " ms", "",
                       intervalText(interval, 3), target ? targetText : "(info)", verdictText(verdict)});
    };
    latencyRow("talking peers, latency median", &FloodRound::crowdP50, &FloodRound::quietP50, std::nullopt, "");
    latencyRow("talking peers, latency p99", &FloodRound::crowdP99, &FloodRound::quietP99, kP99Target, "<= 50 ms");
    latencyRow("talking peers, latency max", &FloodRound::crowdMax, &FloodRound::quietMax, kMaxTarget, "<= 250 ms");
    const std::vector<double> last = f.of(&FloodRound::lastAnswer);
    const std::vector<double> first = f.of(&FloodRound::firstAnswer);
    addRow(table, {"silent peers, last answered after", fixed(median(last), 2) + " s", "", "",
                   intervalText(medianInterval(last), 2), "<= 12 s",
                   verdictText(tally.note(judge(medianInterval(last), kAnswerTarget)))});
    addRow(table, {"silent peers, first answered after", fixed(median(first), 2) + " s", "", "",
                   intervalText(medianInterval(first), 2), "(info)", ""});
    double left = 0;
    for (const FloodRound& r : f.rounds) left += r.unanswered;
    addRow(table, {"silent peers left unanswered", fixed(left, 0) + " of " + std::to_string(options.silent * done), "",
                   "", "", "0", verdictText(tally.note(left == 0 ? Verdict::Met : Verdict::Missed))});
    // Whether the listen queue overflowed: the kernel's own count, which
    // explains a peer left or a talking peer's resent handshake.
    int overflowed = 0;
    double overflows = 0;
    double cookies = 0;
    double resent = 0;
    for (const FloodRound& r : f.rounds) {
        overflowed += r.listenOverflows > 0 || r.listenDrops > 0 ? 1 : 0;
        overflows += r.listenOverflows;
        cookies += r.cookiesSent;
        resent += r.handshakesResent;
    }
    addRow(table,
           {"listen queue overflows (kernel)",
            fixed(overflows, 0) + " in " + std::to_string(overflowed) + " of " + std::to_string(done) + " rounds", "",
            "", "", "(info)", ""});
    addRow(table, {"SYN cookies sent (kernel)", fixed(cookies, 0), "", "", "", "(info)", ""});
    addRow(table, {"handshakes resent (kernel)", fixed(resent, 0), "", "", "", "(info)", ""});
    printTable(table);
    const std::vector<double> worstCrowd = f.of(&FloodRound::crowdMax);
    const std::vector<double> worstQuiet = f.of(&FloodRound::quietMax);
    std::printf("\nWorst single exchange over all rounds: %.3f ms with the crowd, %.3f ms without.",
                *std::max_element(worstCrowd.begin(), worstCrowd.end()) * 1e3,
                *std::max_element(worstQuiet.begin(), worstQuiet.end()) * 1e3);
    if (shortWindows > 0) {
        std::printf(" In %.0f round(s) the timed crowd block ended before the last silent peer's answer.",
                    shortWindows);
    }
    std::printf("\n\n");
    std::fflush(stdout);
}

// ---- The soak ----

void runSoak(const Options& options, Tally& tally) {
    const Soak s = soak(options);
    std::fprintf(stderr, "soak: %d exchanges of ours beside as many of the baseline\n", s.exchanges);
    const std::size_t blocks = std::min(s.oursUs.size(), s.baseUs.size());
    const std::size_t window = std::max<std::size_t>(1, std::min<std::size_t>(20, blocks / 4));
    Series early;
    Series late;
    std::vector<double> growth;
    for (std::size_t j = 0; j < window; ++j) {
        const std::size_t k = blocks - window + j;
        early.add({s.oursUs[j], s.baseUs[j]});
        late.add({s.oursUs[k], s.baseUs[k]});
        growth.push_back(late.ratios.back() / early.ratios.back());
    }
    std::printf("## Soak: %d exchanges against one server\n\n", s.exchanges);
    std::printf(
        "Our server (port 12000) and the baseline (port 12001) in one namespace, blocks of 1 000 sequential\n"
        "exchanges in turn. Descriptors and memory of ours after the first 1 000 exchanges and after all. Time per\n"
        "exchange over the first and the last %zu blocks of each; the growth is, for each of those %zu pairs of\n"
        "blocks, (ours/baseline late) over (ours/baseline early), with the 95%% confidence interval of its median.\n\n",
        window, window);
    Table table = kPairedHeader;
    addRow(table, {"soak, open descriptors", fixed(s.fdsEarly, 0) + " then " + fixed(s.fdsLate, 0), "", "", "", "equal",
                   verdictText(tally.note(s.fdsEarly == s.fdsLate ? Verdict::Met : Verdict::Missed))});
    addRow(table, {"soak, resident KiB", fixed(s.rssEarly, 0) + " then " + fixed(s.rssLate, 0), "", "", "", "equal",
                   verdictText(tally.note(s.rssEarly == s.rssLate ? Verdict::Met : Verdict::Missed))});
    pairedRow(table, tally, "soak, time per exchange, early", early, "us", 2, std::nullopt, "");
    pairedRow(table, tally, "soak, time per exchange, late", late, "us", 2, std::nullopt, "");
    const Interval interval = medianInterval(growth);
    addRow(table, {"soak, growth of the time ratio", "", "", fixed(median(growth), 3), intervalText(interval, 3),
                   "<= 1.10", verdictText(tally.note(judge(interval, {false, 1.10})))});
    if (s.instructionsEarly > 0) {
        const double workGrowth = s.instructionsLate / s.instructionsEarly;
        addRow(table,
               {"soak, user-space instructions/ex.",
                fixed(s.instructionsEarly, 0) + " then " + fixed(s.instructionsLate, 0), "", fixed(workGrowth, 3), "",
                "<= 1.05", verdictText(tally.note(workGrowth <= 1.05 ? Verdict::Met : Verdict::Missed))});
    }
    printTable(table);
    std::printf("\n");
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    // Options come in pairs: a flag and its value.
    bool wellFormed = argc % 2 == 1;
    for (int i = 1; wellFormed && i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        const char* value = argv[i + 1];
        if (flag == "--rounds") options.rounds = parseOption(value, "--rounds");
        else if (flag == "--max-rounds") options.maxRounds = parseOption(value, "--max-rounds");
        else if (flag == "--exchanges") options.exchanges = parseOption(value, "--exchanges");
        else if (flag == "--client-runs") options.clientRuns = parseOption(value, "--client-runs");
        else if (flag == "--count-exchanges") options.countExchanges = parseOption(value, "--count-exchanges");
        else if (flag == "--soak") options.soak = parseOption(value, "--soak");
        else if (flag == "--silent") options.silent = parseOption(value, "--silent");
        else if (flag == "--flood-rounds") options.floodRounds = parseOption(value, "--flood-rounds");
        else if (flag == "--flood-max-rounds") options.floodMaxRounds = parseOption(value, "--flood-max-rounds");
        else if (flag == "--only") options.only = value;
        else wellFormed = false;
    }
    const std::string& only = options.only;
    wellFormed =
        wellFormed && (only.empty() || only == "throughput" || only == "syscalls" || only == "flood" || only == "soak");
    if (!wellFormed) {
        std::fprintf(stderr,
                     "usage: bench [--rounds N] [--max-rounds N] [--exchanges N] [--client-runs N]\n"
                     "             [--count-exchanges N] [--soak N] [--silent N] [--flood-rounds N]\n"
                     "             [--flood-max-rounds N] [--only throughput|syscalls|flood|soak]\n");
        return 2;
    }
    options.maxRounds = std::max(options.maxRounds, options.rounds);
    options.floodMaxRounds = std::max(options.floodMaxRounds, options.floodRounds);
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

    utsname machine{};
    uname(&machine);
    const auto started = Clock::now();
    std::printf("# tcp-echo benchmark\n\n");
    std::printf("Machine: %ld CPUs online, Linux %s; load average %s at the start.\n\n", sysconf(_SC_NPROCESSORS_ONLN),
                machine.release, loadAverage().c_str());
    std::fflush(stdout);

    Tally tally;
    if (only.empty() || only == "throughput") runThroughput(options, ourClient, baseClient, tally);
    if (only.empty() || only == "syscalls") runSyscalls(options, tally);
    if (only.empty() || only == "flood") runFlood(options, tally);
    if (only.empty() || only == "soak") runSoak(options, tally);
    std::filesystem::remove_all(scratch);

    const int status = tally.missed > 0 ? 1 : tally.inconclusive > 0 ? 3 : 0;
    const auto seconds = static_cast<long>(secondsSince(started));
    std::printf("Took %ld min %02ld s; load average %s at the end. %d missed, %d inconclusive: exit status %d.\n",
                seconds / 60, seconds % 60, loadAverage().c_str(), tally.missed, tally.inconclusive, status);
    return status;
}
