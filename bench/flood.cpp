// Flood: one talking peer after another against our server, first with no
// silent connections open, then with a crowd of them, through and past the
// moment the kernel stops holding them back, then with none again. Each
// exchange's latency is kept; the throughput of the quiet phases together is
// set against that of the flood.

#include "bench.hpp"

#include "endpoint.hpp"

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace bench {
namespace {

// Sequential exchanges, each timed, for at least count exchanges and until
// keepGoing says no; appends the latencies and returns the seconds taken.
template <typename KeepGoing>
double timedRun(int count, std::vector<double>& latency, KeepGoing keepGoing) {
    const auto start = Clock::now();
    for (int i = 0; i < count || keepGoing(); ++i) {
        const auto before = Clock::now();
        if (!exchangeOnce()) {
            std::fprintf(stderr, "bench: a talking peer's exchange failed\n");
            _exit(2);
        }
        latency.push_back(secondsSince(before));
    }
    return secondsSince(start);
}

}  // namespace

Flood flood(const Options& options) {
    const auto values = isolated([&] {
        // One descriptor for each silent connection, and room to spare.
        const rlimit files{static_cast<rlim_t>(options.silent + 64), static_cast<rlim_t>(options.silent + 64)};
        if (setrlimit(RLIMIT_NOFILE, &files) != 0) die("setrlimit");
        RunningServer server = startServer(Side::Ours);
        timedExchanges(500, 1);  // warm-up
        std::vector<double> quiet;
        std::vector<double> crowd;
        const auto never = [] { return false; };
        double quietSeconds = timedRun(options.exchanges, quiet, never);

        std::vector<pollfd> silent;
        const sockaddr_in address = tcp::endpointAddress();
        for (int i = 0; i < options.silent; ++i) {
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
                die("connect a silent peer");
            }
            silent.push_back({fd, POLLIN, 0});
        }
        const auto opened = Clock::now();
        // Until every silent peer has its answer (or 40 s have passed),
        // looking every 100 exchanges, then as many exchanges again.
        std::size_t answered = 0;
        double lastAnswered = 0;
        int sinceLook = 0;
        const auto silentLeft = [&] {
            if (++sinceLook < 100) return true;
            sinceLook = 0;
            if (poll(silent.data(), silent.size(), 0) < 0) die("poll");
            for (pollfd& entry : silent) {
                if (entry.fd < 0 || entry.revents == 0) continue;
                close(entry.fd);
                entry.fd = -1;
                ++answered;
                lastAnswered = secondsSince(opened);
            }
            return answered < silent.size() && secondsSince(opened) < 40;
        };
        double crowdSeconds = timedRun(0, crowd, silentLeft);
        crowdSeconds += timedRun(static_cast<int>(crowd.size()), crowd, never);
        if (answered < silent.size()) {
            std::fprintf(stderr, "bench: %zu of %zu silent peers were never answered\n", silent.size() - answered,
                         silent.size());
            _exit(2);
        }
        quietSeconds += timedRun(options.exchanges, quiet, never);
        stopServer(server);

        // Laid out as: the counts of each phase, the rates, the last answer,
        // then the latencies.
        std::vector<double> out{static_cast<double>(quiet.size()), static_cast<double>(crowd.size()),
                                static_cast<double>(quiet.size()) / quietSeconds,
                                static_cast<double>(crowd.size()) / crowdSeconds, lastAnswered};
        out.insert(out.end(), quiet.begin(), quiet.end());
        out.insert(out.end(), crowd.begin(), crowd.end());
        return out;
    });
    Flood result;
    const auto quietCount = static_cast<long>(values[0]);
    const auto crowdCount = static_cast<long>(values[1]);
    result.quietRate = values[2];
    result.floodRate = values[3];
    result.lastAnsweredSeconds = values[4];
    result.quietLatency.assign(values.begin() + 5, values.begin() + 5 + quietCount);
    result.floodLatency.assign(values.begin() + 5 + quietCount, values.begin() + 5 + quietCount + crowdCount);
    return result;
}

}  // namespace bench
