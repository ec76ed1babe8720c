// Server throughput: exchanges per second, sequential or from several
// connectors at once, with the server's CPU time and instructions.

#include "bench.hpp"

#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace bench {

std::vector<double> throughput(Side side, const Options& options, int connectors) {
    // Several connectors go several times as fast: they make as many times
    // the exchanges, so that every measurement lasts long enough for a
    // scheduling hiccup of the machine to be a small part of it.
    const int exchanges = options.exchanges * (connectors > 1 ? kParallelFactor : 1);
    return isolated([&] {
        RunningServer server = startServer(side);
        timedExchanges(500, connectors);  // warm-up
        const int counter = instructionCounter(server.pid);
        if (counter >= 0) ioctl(counter, PERF_EVENT_IOC_ENABLE, 0);
        const double cpuBefore = cpuNs(server.pid);
        const double seconds = timedExchanges(exchanges, connectors);
        const double cpu = cpuNs(server.pid) - cpuBefore;
        const double instructions = counter >= 0 ? readCounter(counter) : -1;
        if (counter >= 0) close(counter);
        stopServer(server);
        return std::vector<double>{exchanges / seconds, cpu / 1e3 / exchanges,
                                   instructions < 0 ? -1 : instructions / exchanges};
    });
}

}  // namespace bench
