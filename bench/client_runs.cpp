// Client cost: the whole client process run again and again, its wall time
// and peak RSS.

#include "bench.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace bench {

// Mean wall seconds per run of a client program, its peak RSS in KiB and its
// mean page faults, against our server. The runs are started by a small
// static helper, whose own few pages are all that a child carries into exec:
// the peak RSS and the faults that the kernel reports for a child count its
// image before exec too.
ClientCost clientCost(const char* program, int runs) {
    const auto values = isolated([&] {
        RunningServer server = startServer(Side::Ours);
        int pipeFds[2];
        if (pipe2(pipeFds, O_CLOEXEC) != 0) die("pipe2");
        const std::string count = std::to_string(runs);
        const pid_t pid = fork();
        if (pid == 0) {
            dup2(pipeFds[1], STDOUT_FILENO);
            execl(SPAWN_PROGRAM, SPAWN_PROGRAM, program, count.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(pipeFds[1]);
        char text[128] = {};
        std::size_t got = 0;
        for (ssize_t n; got + 1 < sizeof text && (n = read(pipeFds[0], text + got, sizeof text - 1 - got)) > 0;) {
            got += static_cast<std::size_t>(n);
        }
        close(pipeFds[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        // "MEAN_US PEAK_KIB MEAN_MINOR_FAULTS MEAN_MAJOR_FAULTS"
        std::vector<double> fields;
        const char* rest = text;
        for (int i = 0; i < 4; ++i) {
            char* end = nullptr;
            const double value = std::strtod(rest, &end);
            if (end == rest) break;
            fields.push_back(value);
            rest = end;
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || fields.size() != 4) {
            std::fprintf(stderr, "bench: runs of %s failed\n", program);
            _exit(2);
        }
        stopServer(server);
        return fields;
    });
    return {values[0] / 1e6, values[1], values[2], values[3]};
}

}  // namespace bench
