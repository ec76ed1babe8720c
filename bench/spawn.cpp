// Runs a program many times, each with its output thrown away, and prints
// the mean wall time of a run in microseconds, the largest peak RSS in KiB,
// and the mean minor and major page faults of a run (all from wait4). Kept small and static so that its own pages,
// which each child carries until exec, stay below those of the programs it measures. Usage: bench_spawn PROGRAM RUNS

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

double nowUs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    char* end = nullptr;
    const long runs = std::strtol(argv[2], &end, 10);
    if (*end != '\0' || runs <= 0) return 2;
    const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    constexpr int kWarmUp = 10;
    double totalUs = 0;
    long peakKb = 0;
    long minorFaults = 0;
    long majorFaults = 0;
    for (int i = 0; i < kWarmUp + runs; ++i) {
        const double start = nowUs();
        const pid_t pid = fork();
        if (pid == 0) {
            dup2(devNull, STDOUT_FILENO);
            execl(argv[1], argv[1], static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        rusage usage{};
        if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) return 2;
        const double us = nowUs() - start;
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 2;
        if (i < kWarmUp) continue;
        totalUs += us;
        if (usage.ru_maxrss > peakKb) peakKb = usage.ru_maxrss;
        minorFaults += usage.ru_minflt;
        majorFaults += usage.ru_majflt;
    }
    const auto perRun = static_cast<double>(runs);
    std::printf("%.3f %ld %.3f %.3f\n", totalUs / perRun, peakKb, static_cast<double>(minorFaults) / perRun,
                static_cast<double>(majorFaults) / perRun);
    return 0;
}
