// Soak: one server, descriptors and memory after the first 1 000 exchanges
// and after all of them, and the cost of an exchange early and late, in
// blocks of 1 000: its time, and the instructions the server spent on it in
// user space, which unlike the time do not drift with the machine and would
// grow with any state the program keeps per exchange.

#include "bench.hpp"

#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>

namespace bench {

Soak soak(const Options& options) {
    const int blocks = std::max(options.soak / 1000, 2);
    const auto values = isolated([&] {
        RunningServer server = startServer(Side::Ours);
        std::vector<double> blockUs;
        std::vector<double> blockInstructions;
        timedExchanges(1000, 1);
        const auto fdsEarly = static_cast<double>(openDescriptors(server.pid));
        const auto rssEarly = static_cast<double>(residentKb(server.pid));
        const int counter = instructionCounter(server.pid, true);
        if (counter >= 0) ioctl(counter, PERF_EVENT_IOC_ENABLE, 0);
        double counted = 0;
        for (int block = 1; block < blocks; ++block) {
            blockUs.push_back(timedExchanges(1000, 1) * 1e3);
            const double total = counter >= 0 ? readCounter(counter) : -1;
            blockInstructions.push_back((total - counted) / 1000);
            counted = total;
        }
        if (counter >= 0) close(counter);
        const auto fdsLate = static_cast<double>(openDescriptors(server.pid));
        const auto rssLate = static_cast<double>(residentKb(server.pid));
        stopServer(server);
        const std::size_t window = std::max<std::size_t>(1, std::min<std::size_t>(10, blockUs.size() / 2));
        const auto early = [window](const std::vector<double>& all) {
            return median(std::vector<double>(all.begin(), all.begin() + static_cast<long>(window)));
        };
        const auto late = [window](const std::vector<double>& all) {
            return median(std::vector<double>(all.end() - static_cast<long>(window), all.end()));
        };
        return std::vector<double>{fdsEarly,
                                   rssEarly,
                                   fdsLate,
                                   rssLate,
                                   early(blockUs),
                                   late(blockUs),
                                   counter >= 0 ? early(blockInstructions) : -1,
                                   counter >= 0 ? late(blockInstructions) : -1};
    });
    return {blocks * 1000, values[0], values[1], values[2], values[3], values[4], values[5], values[6], values[7]};
}

}  // namespace bench
