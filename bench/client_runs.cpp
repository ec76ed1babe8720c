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

// Mean wall seconds per run of a client program, and its peak RSS in KiB,
// against our server. The runs are started by a small static helper, whose
// own few pages are all that a child carries into exec: the peak RSS that
// the kernel reports for a child counts its image before exec too.
std::vector<double> clientCost(const char* program, int runs) {
    return isolated([&] {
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
        // "MEAN_US PEAK_KIB"
        char* end = nullptr;
        const double meanUs = std::strtod(text, &end);
        const char* rest = end;
        const double peakKb = std::strtod(rest, &end);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || end == rest) {
            std::fprintf(stderr, "bench: runs of %s failed\n", program);
            _exit(2);
        }
        stopServer(server);
        return std::vector<double>{meanUs / 1e6, peakKb};
    });
}

}  // namespace bench
