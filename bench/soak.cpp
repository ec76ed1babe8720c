// Soak: our server and the baseline side by side in one namespace (ours on
// port 12000, the baseline on 12001), made to serve blocks of 1 000
// sequential exchanges in turn, alternating which goes first. Our server's
// descriptors and memory are read after its first 1 000 exchanges and after
// all of them. The time of each block is set against the baseline's block
// beside it, so that a machine that slows down over the soak (or a kernel
// whose tables fill with TIME_WAIT) slows both alike and only a cost that
// grows in our server moves the ratio. Where the machine counts
// instructions, our server's user-space instructions per exchange are kept
// too: they would grow with any state kept per exchange, and do not drift
// with the machine.

#include "bench.hpp"

#include "endpoint.hpp"

#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>

namespace bench {

Soak soak(const Options& options) {
    const int blocks = std::max(options.soak / 1000, 2);
    const auto values = isolated([&] {
        RunningServer ours = startServer(Side::Ours);
        RunningServer base = startServer(Side::Baseline, kBesidePort);
        timedExchanges(1000, 1);
        timedExchanges(1000, 1, kBesidePort);
        // What the server makes once, the first time a peer is set aside,
        // would otherwise count as growth whenever that first time fell
        // between the two readings.
        primeSetAside(ours.pid);
        const auto fdsEarly = static_cast<double>(openDescriptors(ours.pid));
        const auto rssEarly = static_cast<double>(residentKb(ours.pid));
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
        const auto fdsLate = static_cast<double>(openDescriptors(ours.pid));
        const auto rssLate = static_cast<double>(residentKb(ours.pid));
        stopServer(base);
        stopServer(ours);
        const std::size_t window = std::max<std::size_t>(1, std::min<std::size_t>(10, instructions.size() / 2));
        const auto early =
            median(std::vector<double>(instructions.begin(), instructions.begin() + static_cast<long>(window)));
        const auto late =
            median(std::vector<double>(instructions.end() - static_cast<long>(window), instructions.end()));
        std::vector<double> out{
            fdsEarly, rssEarly, fdsLate, rssLate, counter >= 0 ? early : -1, counter >= 0 ? late : -1};
        out.insert(out.end(), oursUs.begin(), oursUs.end());
        out.insert(out.end(), baseUs.begin(), baseUs.end());
        return out;
    });
    Soak result;
    result.exchanges = blocks * 1000;
    result.fdsEarly = values[0];
    result.rssEarly = values[1];
    result.fdsLate = values[2];
    result.rssLate = values[3];
    result.instructionsEarly = values[4];
    result.instructionsLate = values[5];
    const auto perSide = static_cast<long>((values.size() - 6) / 2);
    result.oursUs.assign(values.begin() + 6, values.begin() + 6 + perSide);
    result.baseUs.assign(values.begin() + 6 + perSide, values.end());
    return result;
}

}  // namespace bench
