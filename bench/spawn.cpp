// Runs programs many times, each run with its output thrown away, and prints
// a line per program, in the order given: the mean wall time of a run in
// microseconds, the largest peak RSS in KiB, and the mean minor and major
// page faults of a run (all from wait4). The programs take turns run by run,
// in the order given and then in reverse, so that whatever the machine does
// meanwhile falls on all of them alike. Kept small and static so that its own
// pages, which each child carries until exec, stay below those of the
// programs it measures. Usage: bench_spawn RUNS PROGRAM...

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

constexpr int kMaxPrograms = 8;
constexpr long kMaxRuns = 100'000'000;

double nowUs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

struct Cost {
    double totalUs = 0;
    long peakKb = 0;
    long minorFaults = 0;
    long majorFaults = 0;
};

// One run of program with standard output on devNull; false, said on
// standard error, when it could not be started or did not exit with status 0.
bool runOnce(const char* program, int devNull, Cost& cost, bool counted) {
    const double start = nowUs();
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(devNull, STDOUT_FILENO);
        execl(program, program, static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) {
        std::fprintf(stderr, "bench_spawn: %s could not be run\n", program);
        return false;
    }
    const double us = nowUs() - start;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "bench_spawn: a run of %s failed (wait status %d)\n", program, status);
        return false;
    }
    if (!counted) return true;
    cost.totalUs += us;
    if (usage.ru_maxrss > cost.peakKb) cost.peakKb = usage.ru_maxrss;
    cost.minorFaults += usage.ru_minflt;
    cost.majorFaults += usage.ru_majflt;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc - 2;
    if (count < 1 || count > kMaxPrograms) return 2;
    char* end = nullptr;
    const long runs = std::strtol(argv[1], &end, 10);
    if (*end != '\0' || runs <= 0 || runs > kMaxRuns) return 2;
    char** const programs = argv + 2;
    const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (devNull < 0) return 2;
    constexpr int kWarmUp = 10;
    Cost costs[kMaxPrograms];
    for (long i = 0; i < kWarmUp + runs; ++i) {
        for (int k = 0; k < count; ++k) {
            const int which = i % 2 == 0 ? k : count - 1 - k;
            if (!runOnce(programs[which], devNull, costs[which], i >= kWarmUp)) return 2;
        }
    }
    const auto perRun = static_cast<double>(runs);
    for (int k = 0; k < count; ++k) {
        std::printf("%.3f %ld %.3f %.3f\n", costs[k].totalUs / perRun, costs[k].peakKb,
                    static_cast<double>(costs[k].minorFaults) / perRun,
                    static_cast<double>(costs[k].majorFaults) / perRun);
    }
    return 0;
}
