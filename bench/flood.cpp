// Flood: talking peers, one after another, against our server while a crowd
// of silent peers, far more than the listen backlog, connect at once and say
// nothing. Each round is a fresh namespace whose somaxconn is set low, so
// that the listen queue overflows unless the server keeps taking
// connections. A round has two blocks of the same number of talking peers'
// exchanges, one quiet and one with the crowd, in an order that alternates
// between rounds; the crowd block lasts through and past the moment the
// silent peers' 10 s run out and they are all answered. Each silent peer's
// reply is timed from the moment it called connect. With --plot, the part
// ends with the picture of a crowd (picture.cpp).

#include "bench.hpp"

#include "endpoint.hpp"

#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace bench {
namespace {

// A silent peer not answered by then is counted as left: well past the 12 s
// that the last answer is judged on, less so in a quick run.
double silentDeadline(const Options& options) {
    return options.quick ? 15 : 30;
}

void setSomaxconn(int value) {
    const char* path = "/proc/sys/net/core/somaxconn";
    {
        std::ofstream out(path);
        out << value << '\n';
    }
    std::ifstream in(path);
    int now = 0;
    if (!(in >> now) || now != value) die("set somaxconn in the flood's namespace");
}

// A counter of the kernel's TCP statistics in this network namespace
// (/proc/net/netstat, "TcpExt:" lines); 0 when it is not there.
double tcpCounter(const std::string& name) {
    std::ifstream in("/proc/net/netstat");
    std::string names;
    std::string values;
    while (std::getline(in, names) && std::getline(in, values)) {
        if (names.rfind("TcpExt:", 0) != 0) continue;
        // Both lines begin with the "TcpExt:" label, then a name or a number
        // for each counter.
        std::istringstream nameWords(names);
        std::istringstream valueWords(values);
        std::string word;
        std::string value;
        while (nameWords >> word && valueWords >> value) {
            if (word == name) return std::strtod(value.c_str(), nullptr);
        }
    }
    return 0;
}

// Sequential exchanges, each timed, appending the latencies in seconds.
void timedRun(int count, std::vector<double>& latency) {
    for (int i = 0; i < count; ++i) {
        const auto before = Clock::now();
        if (!exchangeOnce()) {
            std::fprintf(stderr, "bench: a talking peer's exchange failed\n");
            _exit(2);
        }
        latency.push_back(secondsSince(before));
    }
}

struct SilentPeer {
    int fd = -1;
    Clock::time_point connected;  // when connect was called
    double answeredAfter = -1;    // seconds from then to the reply's first byte
    std::size_t got = 0;
    bool allZero = true;
};

}  // namespace

void prepareCrowd(int silent) {
    setSomaxconn(kFloodBacklog);
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) != 0) die("getrlimit");
    const auto need = static_cast<rlim_t>(silent) + 256;
    files.rlim_max = std::max(files.rlim_max, need);
    files.rlim_cur = files.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &files) != 0) die("setrlimit");
}

CrowdOutcome silentCrowd(int count, double deadlineSeconds, std::vector<SilentPeerTime>* each) {
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) die("epoll_create1");
    const sockaddr_in address = tcp::endpointAddress();
    std::vector<SilentPeer> peers(static_cast<std::size_t>(count));
    const auto began = Clock::now();
    for (std::size_t i = 0; i < peers.size(); ++i) {
        SilentPeer& peer = peers[i];
        peer.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (peer.fd < 0) die("socket for a silent peer");
        peer.connected = Clock::now();
        if (connect(peer.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
            errno != EINPROGRESS) {
            die("connect a silent peer");
        }
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = i;
        if (epoll_ctl(ep, EPOLL_CTL_ADD, peer.fd, &event) != 0) die("epoll_ctl");
    }
    const auto opened = Clock::now();
    std::size_t pending = peers.size();
    epoll_event events[256];
    while (pending > 0) {
        const double left = deadlineSeconds - secondsSince(opened);
        if (left <= 0) break;
        const int ready = epoll_wait(ep, events, 256, static_cast<int>(left * 1000) + 1);
        if (ready < 0 && errno != EINTR) die("epoll_wait");
        for (int e = 0; e < ready; ++e) {
            SilentPeer& peer = peers[events[e].data.u64];
            bool finished = false;
            for (;;) {
                char chunk[2048];
                const ssize_t n = recv(peer.fd, chunk, sizeof chunk, MSG_DONTWAIT);
                if (n > 0) {
                    if (peer.got == 0) peer.answeredAfter = secondsSince(peer.connected);
                    peer.allZero = peer.allZero && std::all_of(chunk, chunk + n, [](char c) { return c == 0; });
                    peer.got += static_cast<std::size_t>(n);
                    continue;
                }
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
                // The end of the connection, or an error (a reset or refusal
                // leaves the peer unanswered).
                if (n < 0 || peer.got != 1024 || !peer.allZero) peer.answeredAfter = -1;
                finished = true;
                break;
            }
            if (finished) {
                close(peer.fd);
                peer.fd = -1;
                --pending;
            }
        }
    }
    close(ep);
    CrowdOutcome outcome;
    bool any = false;
    for (SilentPeer& peer : peers) {
        if (peer.fd >= 0) {
            close(peer.fd);
            peer.answeredAfter = -1;
        }
        if (each != nullptr) {
            each->push_back({std::chrono::duration<double>(peer.connected - began).count(), peer.answeredAfter});
        }
        if (peer.answeredAfter < 0) {
            ++outcome.unanswered;
            continue;
        }
        outcome.firstAnswer = any ? std::min(outcome.firstAnswer, peer.answeredAfter) : peer.answeredAfter;
        outcome.lastAnswer = std::max(outcome.lastAnswer, peer.answeredAfter);
        any = true;
    }
    // A peer never answered was answered no sooner than the deadline.
    if (outcome.unanswered > 0) outcome.lastAnswer = deadlineSeconds;
    return outcome;
}

namespace {

// One paired flood round: a quiet block and a crowd block of the same number
// of talking peers' exchanges, in an order that alternates between rounds.
struct FloodRound {
    double exchanges = 0;
    double quietRate = 0, crowdRate = 0;              // exchanges per second
    double quietP50 = 0, quietP99 = 0, quietMax = 0;  // milliseconds
    double crowdP50 = 0, crowdP99 = 0, crowdMax = 0;
    double crowdExchanges = 0;               // in the crowd block, counting those past the timed ones
    double firstAnswer = 0, lastAnswer = 0;  // seconds from a silent peer's connect to its reply
    double unanswered = 0;                   // silent peers with no 1024 zero bytes by the deadline
    bool windowShort = false;                // the timed exchanges ended before the last silent peer's reply
    // The kernel's counts in the round's namespace: handshakes that found
    // the accept queue full, connections dropped at the listener for any
    // reason, SYN cookies sent for a full queue of half-open ones, and SYNs
    // and SYN-ACKs sent again.
    double listenOverflows = 0, listenDrops = 0, cookiesSent = 0, handshakesResent = 0;
    double rateRatio() const { return crowdRate / quietRate; }
};

FloodRound floodRound(const Options& options, int round) {
    return isolated([&] {
        prepareCrowd(options.silent);
        RunningServer server = startServer(Side::Ours);
        timedExchanges(options.warmUp, 1);
        const int calibrationCount = options.quick ? 500 : 2000;
        const double calibration = timedExchanges(calibrationCount, 1);
        // As many as the server makes in options.floodBlockSeconds, so that
        // the crowd block lasts past the silent peers' answers, which come
        // about 10 s after they connect. A quick run's quiet block is a
        // quarter of that: only its rate and latencies are compared.
        const int count =
            std::max(calibrationCount, static_cast<int>(calibrationCount / calibration * options.floodBlockSeconds));
        const int quietCount = options.quick ? count / 4 : count;

        std::vector<double> quiet;
        std::vector<double> crowd;
        FloodRound r;
        CrowdOutcome outcome;
        const auto quietBlock = [&] {
            const auto start = Clock::now();
            timedRun(quietCount, quiet);
            r.quietRate = quietCount / secondsSince(start);
        };
        const auto crowdBlock = [&] {
            std::atomic<bool> answered{false};
            std::thread silent([&] {
                outcome = silentCrowd(options.silent, silentDeadline(options));
                answered = true;
            });
            const auto start = Clock::now();
            timedRun(count, crowd);
            r.crowdRate = count / secondsSince(start);
            // Latencies only, no longer throughput: on until every silent
            // peer has its answer, and a little past it.
            r.windowShort = !answered;
            while (!answered) timedRun(100, crowd);
            if (r.windowShort) timedRun(1000, crowd);
            silent.join();
        };
        if (round % 2 == 0) {
            quietBlock();
            crowdBlock();
        } else {
            crowdBlock();
            quietBlock();
        }
        stopServer(server);
        r.exchanges = count;
        r.quietP50 = percentile(quiet, 0.5) * 1e3;
        r.quietP99 = percentile(quiet, 0.99) * 1e3;
        r.quietMax = percentile(quiet, 1.0) * 1e3;
        r.crowdP50 = percentile(crowd, 0.5) * 1e3;
        r.crowdP99 = percentile(crowd, 0.99) * 1e3;
        r.crowdMax = percentile(crowd, 1.0) * 1e3;
        r.crowdExchanges = static_cast<double>(crowd.size());
        r.firstAnswer = outcome.firstAnswer;
        r.lastAnswer = outcome.lastAnswer;
        r.unanswered = outcome.unanswered;
        // The namespace is the round's own: these count this round alone.
        r.listenOverflows = tcpCounter("ListenOverflows");
        r.listenDrops = tcpCounter("ListenDrops");
        r.cookiesSent = tcpCounter("SyncookiesSent");
        r.handshakesResent = tcpCounter("TCPSynRetrans");
        return r;
    });
}

using Rounds = std::vector<FloodRound>;

std::vector<double> each(const Rounds& rounds, double FloodRound::*field) {
    std::vector<double> values;
    for (const FloodRound& r : rounds) values.push_back(r.*field);
    return values;
}

std::vector<double> rateRatios(const Rounds& rounds) {
    std::vector<double> values;
    for (const FloodRound& r : rounds) values.push_back(r.rateRatio());
    return values;
}

double total(const Rounds& rounds, double FloodRound::*field) {
    double sum = 0;
    for (const FloodRound& r : rounds) sum += r.*field;
    return sum;
}

// The figures judged on the median across rounds: their names in the
// progress lines, their targets, and the rounds' values of each.
struct Judged {
    const char* name;
    Target target;
    int decimals;  // of its interval
    std::vector<double> (*values)(const Rounds& rounds);
};

const Judged kRate{"throughput", Target{.atLeast = true, .limit = 0.9, .decimals = 1}, 3, rateRatios};
const Judged kP99{"latency p99", Target{.atLeast = false, .limit = 50, .subject = "", .unit = " ms", .decimals = 0}, 3,
                  [](const Rounds& r) { return each(r, &FloodRound::crowdP99); }};
const Judged kMax{"latency max", Target{.atLeast = false, .limit = 250, .subject = "", .unit = " ms", .decimals = 0}, 3,
                  [](const Rounds& r) { return each(r, &FloodRound::crowdMax); }};
const Judged kLastAnswer{"last answer",
                         Target{.atLeast = false, .limit = 12, .subject = "", .unit = " s", .decimals = 0}, 2,
                         [](const Rounds& r) { return each(r, &FloodRound::lastAnswer); }};
const Judged* const kJudged[] = {&kRate, &kP99, &kMax, &kLastAnswer};

std::vector<std::string> openFigures(const Rounds& rounds) {
    std::vector<std::string> open;
    for (const Judged* figure : kJudged) {
        if (judgeMedian(figure->values(rounds), figure->target) == Verdict::Inconclusive)
            open.emplace_back(figure->name);
    }
    return open;
}

// The interval, target and verdict cells of a judged figure.
std::vector<std::string> judgedCells(const Judged& figure, const Rounds& rounds, Tally& tally) {
    const Interval interval = medianInterval(figure.values(rounds));
    return {intervalText(interval, figure.decimals), targetText(figure.target),
            verdictText(tally.note(judge(interval, figure.target)))};
}

void addJudgedRow(Table& table, std::vector<std::string> cells, const Judged& figure, const Rounds& rounds,
                  Tally& tally) {
    const std::vector<std::string> judged = judgedCells(figure, rounds, tally);
    cells.insert(cells.end(), judged.begin(), judged.end());
    addRow(table, std::move(cells));
}

void printRound(const FloodRound& r, int round) {
    std::fprintf(stderr,
                 "flood round %d (%s first): %.0f exchanges a block, %.0f/%.0f ex/s, p99 %.3f/%.3f ms, max "
                 "%.1f/%.1f ms (crowd/quiet); silent peers answered after %.2f to %.2f s, %.0f left; listen "
                 "queue overflows %.0f, drops %.0f, SYN cookies %.0f, handshakes resent %.0f%s\n",
                 round + 1, round % 2 == 0 ? "quiet" : "crowd", r.exchanges, r.crowdRate, r.quietRate, r.crowdP99,
                 r.quietP99, r.crowdMax, r.quietMax, r.firstAnswer, r.lastAnswer, r.unanswered, r.listenOverflows,
                 r.listenDrops, r.cookiesSent, r.handshakesResent,
                 r.windowShort ? "; timed block ended before the last answer" : "");
}

}  // namespace

void runFlood(const Options& options, Tally& tally) {
    Rounds rounds;
    const int done = runRounds(
        {options.floodRounds, options.floodMaxRounds, 2, "flood rounds"},
        [&](int round) {
            rounds.push_back(floodRound(options, round));
            printRound(rounds.back(), round);
        },
        [&] { return openFigures(rounds); });
    const auto shortWindows =
        std::count_if(rounds.begin(), rounds.end(), [](const FloodRound& r) { return r.windowShort; });

    std::printf("## Flood: %d silent peers against a listen backlog of %d\n\n", options.silent, kFloodBacklog);
    std::printf(
        "%s, %sin a fresh namespace with somaxconn %d:\n"
        "a block of talking peers' sequential exchanges with the crowd (median %.0f a block) and one of\n"
        "%s without it, in alternating order. Columns: medians across rounds of each round's figure, with\n"
        "the crowd and without; the interval is the 95%% confidence interval of the median of the judged\n"
        "figure (coverage %.1f%%). A round with a silent peer left unanswered counts its last answer as\n"
        "%.0f s, the deadline.\n\n",
        roundsText(done, options.floodRounds, options.floodMaxRounds, "paired round", "paired rounds").c_str(),
        done == 1 ? "" : "each ", kFloodBacklog, median(each(rounds, &FloodRound::exchanges)),
        options.quick ? "a quarter as many" : "as many", medianInterval(rateRatios(rounds)).coverage * 100,
        silentDeadline(options));
    Table table{{"figure", "with the crowd", "without", "ratio", "95% CI", "target", "verdict"}, {}};
    addJudgedRow(
        table,
        {"talking peers, throughput", fixed(median(each(rounds, &FloodRound::crowdRate)), 0) + " ex/s",
         fixed(median(each(rounds, &FloodRound::quietRate)), 0) + " ex/s", fixed(median(rateRatios(rounds)), 3)},
        kRate, rounds, tally);
    const auto latencyCells = [&](const char* figure, double FloodRound::*crowd, double FloodRound::*quiet) {
        return std::vector<std::string>{figure, fixed(median(each(rounds, crowd)), 3) + " ms",
                                        fixed(median(each(rounds, quiet)), 3) + " ms", ""};
    };
    std::vector<std::string> medianRow =
        latencyCells("talking peers, latency median", &FloodRound::crowdP50, &FloodRound::quietP50);
    medianRow.insert(medianRow.end(),
                     {intervalText(medianInterval(each(rounds, &FloodRound::crowdP50)), 3), "(info)", ""});
    addRow(table, medianRow);
    addJudgedRow(table, latencyCells("talking peers, latency p99", &FloodRound::crowdP99, &FloodRound::quietP99), kP99,
                 rounds, tally);
    addJudgedRow(table, latencyCells("talking peers, latency max", &FloodRound::crowdMax, &FloodRound::quietMax), kMax,
                 rounds, tally);
    addJudgedRow(
        table,
        {"silent peers, last answered after", fixed(median(each(rounds, &FloodRound::lastAnswer)), 2) + " s", "", ""},
        kLastAnswer, rounds, tally);
    const std::vector<double> first = each(rounds, &FloodRound::firstAnswer);
    addRow(table, {"silent peers, first answered after", fixed(median(first), 2) + " s", "", "",
                   intervalText(medianInterval(first), 2), "(info)", ""});
    const double left = total(rounds, &FloodRound::unanswered);
    addRow(table, {"silent peers left unanswered", fixed(left, 0) + " of " + std::to_string(options.silent * done), "",
                   "", "", "0", verdictText(tally.note(left == 0 ? Verdict::Met : Verdict::Missed))});
    // Whether the listen queue overflowed: the kernel's own count, which
    // explains a peer left or a talking peer's resent handshake.
    const auto overflowed = std::count_if(
        rounds.begin(), rounds.end(), [](const FloodRound& r) { return r.listenOverflows > 0 || r.listenDrops > 0; });
    addRow(table, {"listen queue overflows (kernel)",
                   fixed(total(rounds, &FloodRound::listenOverflows), 0) + " in " + std::to_string(overflowed) +
                       " of " + quantity(done, "round", "rounds"),
                   "", "", "", "(info)", ""});
    addRow(table,
           {"SYN cookies sent (kernel)", fixed(total(rounds, &FloodRound::cookiesSent), 0), "", "", "", "(info)", ""});
    addRow(table, {"handshakes resent (kernel)", fixed(total(rounds, &FloodRound::handshakesResent), 0), "", "", "",
                   "(info)", ""});
    printTable(table);
    const std::vector<double> worstCrowd = each(rounds, &FloodRound::crowdMax);
    const std::vector<double> worstQuiet = each(rounds, &FloodRound::quietMax);
    std::printf("\nWorst single exchange over all rounds: %.3f ms with the crowd, %.3f ms without.",
                *std::max_element(worstCrowd.begin(), worstCrowd.end()),
                *std::max_element(worstQuiet.begin(), worstQuiet.end()));
    if (shortWindows > 0) {
        std::printf(" In %s the timed crowd block ended before the last silent peer's answer.",
                    quantity(static_cast<long>(shortWindows), "round", "rounds").c_str());
    }
    std::printf("\n\n");
    std::fflush(stdout);
    if (!options.plotDir.empty()) pictureCrowd(options, options.plotDir);
}

}  // namespace bench
