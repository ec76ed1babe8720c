// Flood: talking peers, one after another, against our server while a crowd
// of silent peers, far more than the listen backlog, connect at once and say
// nothing. Each round is a fresh namespace whose somaxconn is set low, so
// that the listen queue overflows unless the server keeps taking
// connections. A round has two blocks of the same number of talking peers'
// exchanges, one quiet and one with the crowd, in an order that alternates
// between rounds; the crowd block lasts through and past the moment the
// silent peers' 10 s run out and they are all answered. Each silent peer's
// reply is timed from the moment it called connect.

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

// The listen backlog in the flood's namespace: well below the crowd.
constexpr int kFloodBacklog = 64;
// The crowd block's timed exchanges are as many as the quiet rate makes in
// this many seconds, so that they last past the silent peers' answers, which
// come about 10 s after they connect.
constexpr double kCrowdSpanSeconds = 13;
// A silent peer not answered by then is counted as left.
constexpr double kSilentDeadlineSeconds = 30;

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

struct CrowdOutcome {
    double firstAnswer = 0, lastAnswer = 0;  // seconds from connect to reply
    double unanswered = 0;
};

struct SilentPeer {
    int fd = -1;
    Clock::time_point connected;  // when connect was called
    double answeredAfter = -1;    // seconds from then to the reply's first byte
    std::size_t got = 0;
    bool allZero = true;
};

// Opens count silent connections at once, then waits for each one's reply,
// which must be 1024 zero bytes and the end of the connection.
CrowdOutcome silentCrowd(int count) {
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) die("epoll_create1");
    const sockaddr_in address = tcp::endpointAddress();
    std::vector<SilentPeer> peers(static_cast<std::size_t>(count));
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
        const double left = kSilentDeadlineSeconds - secondsSince(opened);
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
        if (peer.answeredAfter < 0) {
            ++outcome.unanswered;
            continue;
        }
        outcome.firstAnswer = any ? std::min(outcome.firstAnswer, peer.answeredAfter) : peer.answeredAfter;
        outcome.lastAnswer = std::max(outcome.lastAnswer, peer.answeredAfter);
        any = true;
    }
    // A peer never answered was answered no sooner than the deadline.
    if (outcome.unanswered > 0) outcome.lastAnswer = kSilentDeadlineSeconds;
    return outcome;
}

}  // namespace

FloodRound floodRound(const Options& options, int round) {
    const auto values = isolated([&] {
        setSomaxconn(kFloodBacklog);
        // A descriptor for each silent connection, here and in the server,
        // and room to spare, so that the crowd never meets the server's
        // descriptor reserve.
        rlimit files{};
        if (getrlimit(RLIMIT_NOFILE, &files) != 0) die("getrlimit");
        const auto need = static_cast<rlim_t>(options.silent) + 256;
        files.rlim_max = std::max(files.rlim_max, need);
        files.rlim_cur = files.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &files) != 0) die("setrlimit");

        RunningServer server = startServer(Side::Ours);
        timedExchanges(500, 1);  // warm-up
        constexpr int kCalibration = 2000;
        const double calibration = timedExchanges(kCalibration, 1);
        const int count = std::max(kCalibration, static_cast<int>(kCalibration / calibration * kCrowdSpanSeconds));

        std::vector<double> quiet;
        std::vector<double> crowd;
        double quietSeconds = 0;
        double crowdSeconds = 0;
        double windowShort = 0;
        CrowdOutcome outcome;
        const auto quietBlock = [&] {
            const auto start = Clock::now();
            timedRun(count, quiet);
            quietSeconds = secondsSince(start);
        };
        const auto crowdBlock = [&] {
            std::atomic<bool> answered{false};
            std::thread silent([&] {
                outcome = silentCrowd(options.silent);
                answered = true;
            });
            const auto start = Clock::now();
            timedRun(count, crowd);
            crowdSeconds = secondsSince(start);
            // Latencies only, no longer throughput: on until every silent
            // peer has its answer, and a little past it.
            if (!answered) windowShort = 1;
            while (!answered) timedRun(100, crowd);
            if (windowShort > 0) timedRun(1000, crowd);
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
        // The namespace is the round's own: these count this round alone.
        const double overflows = tcpCounter("ListenOverflows");
        const double drops = tcpCounter("ListenDrops");
        const double cookies = tcpCounter("SyncookiesSent");
        const double resent = tcpCounter("TCPSynRetrans");
        return std::vector<double>{static_cast<double>(count),
                                   count / quietSeconds,
                                   count / crowdSeconds,
                                   percentile(quiet, 0.5),
                                   percentile(quiet, 0.99),
                                   percentile(quiet, 1.0),
                                   percentile(crowd, 0.5),
                                   percentile(crowd, 0.99),
                                   percentile(crowd, 1.0),
                                   static_cast<double>(crowd.size()),
                                   outcome.firstAnswer,
                                   outcome.lastAnswer,
                                   outcome.unanswered,
                                   windowShort,
                                   overflows,
                                   drops,
                                   cookies,
                                   resent};
    });
    FloodRound result;
    result.exchanges = values[0];
    result.quietRate = values[1];
    result.crowdRate = values[2];
    result.quietP50 = values[3];
    result.quietP99 = values[4];
    result.quietMax = values[5];
    result.crowdP50 = values[6];
    result.crowdP99 = values[7];
    result.crowdMax = values[8];
    result.crowdExchanges = values[9];
    result.firstAnswer = values[10];
    result.lastAnswer = values[11];
    result.unanswered = values[12];
    result.windowShort = values[13];
    result.listenOverflows = values[14];
    result.listenDrops = values[15];
    result.cookiesSent = values[16];
    result.handshakesResent = values[17];
    return result;
}

}  // namespace bench
