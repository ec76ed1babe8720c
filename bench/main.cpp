// Measures server and client as users run them, each figure beside a
// baseline measured in the same run. The parts, each in a file of its own
// that measures, judges and prints its figures:
//   - throughput.cpp: server throughput, sequential and with 8 connectors at
//     once, against the plain sequential server compiled into bench
//     (servers.cpp); and the client, the whole process run many times,
//     against a plain static C client (baseline_client.cpp): wall time,
//     peak RSS and page faults;
//   - syscalls.cpp: the system calls each server makes per exchange, counted
//     by perf stat on the kernel's tracepoints, and the share of connections
//     ours sets aside;
//   - flood.cpp: talking peers' latency and throughput while a crowd of
//     silent connections larger than the listen backlog arrives and waits
//     out its 10 s, paired with the same without the crowd; with --plot, the
//     picture of a crowd (picture.cpp);
//   - soak.cpp: our server beside the baseline for 100 000 exchanges: the
//     cost of an exchange must stay flat.
// Timed figures come from paired rounds, the sides back to back in an order
// that alternates, so that a slow phase of the machine hits both; each is
// judged on the 95% confidence interval of the median of the rounds' own
// ratios, and a group whose verdict is still open runs more rounds, up to a
// bound (stats.cpp). Every measurement runs in a fresh network namespace, so
// that no TIME_WAIT left by one slows the next. Needs root (for the
// namespaces, the flood's somaxconn and the tracepoints). --quick runs each
// part at its least, for a report within a minute whose verdicts are only
// indicative.
//
// Exit status: 0 when every target is met, 1 when any is missed, 3 when none
// is missed but some could not be decided within the bound, 2 when a
// measurement failed or the options were wrong. A quick run's verdicts
// decide nothing: it exits 0 once it ran to the end, 2 as above. With --plot-from it draws
// the picture from a CSV and measures nothing: 0 when it was drawn, 3 when
// gnuplot is not installed, 2 when it could not be drawn.

#include "bench.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

namespace {

using namespace bench;

const struct {
    const char* name;
    void (*run)(const Options&, Tally&);
} kParts[] = {{"throughput", runThroughput}, {"syscalls", runSyscalls}, {"flood", runFlood}, {"soak", runSoak}};

const struct {
    const char* flag;
    int Options::*field;
} kCounts[] = {{"--rounds", &Options::rounds},
               {"--max-rounds", &Options::maxRounds},
               {"--exchanges", &Options::exchanges},
               {"--client-runs", &Options::clientRuns},
               {"--count-exchanges", &Options::countExchanges},
               {"--count-rounds", &Options::countRounds},
               {"--soak", &Options::soak},
               {"--silent", &Options::silent},
               {"--flood-rounds", &Options::floodRounds},
               {"--flood-max-rounds", &Options::floodMaxRounds}};

const char kUsage[] =
    "usage: bench [--quick] [--rounds N] [--max-rounds N] [--exchanges N] [--client-runs N]\n"
    "             [--count-exchanges N] [--count-rounds N] [--soak N] [--silent N] [--flood-rounds N]\n"
    "             [--flood-max-rounds N] [--only throughput|syscalls|flood|soak] [--plot DIR]\n"
    "             [--page-cache read|written]\n"
    "             [--server PATH] [--client PATH] [--glibc-server PATH] [--glibc-client PATH]\n"
    "       bench --plot-from CSV [--plot DIR]\n";

// What --quick sets, before any option given after it: each group at its
// least, with no warm-up round, a quiet flood block a quarter as long as the
// crowd's, for a whole report within a minute on a busy machine.
void quickOptions(Options& options) {
    options.quick = true;
    options.rounds = options.maxRounds = 6;
    options.warmUp = 100;
    options.exchanges = 200;
    options.clientRuns = 30;
    options.countExchanges = 500;
    options.countRounds = 1;
    options.floodRounds = options.floodMaxRounds = 1;
    options.floodBlockSeconds = 10;
    options.soak = 4'000;
}

int parseCount(const char* text, const char* name) {
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (*end != '\0' || value <= 0 || value > 100'000'000) {
        std::fprintf(stderr, "bench: bad value for %s: %s\n", name, text);
        std::exit(2);
    }
    return static_cast<int>(value);
}

std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one;
    std::string five;
    std::string fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

bool samePath(const std::string& a, const std::string& b) {
    std::error_code error;
    return std::filesystem::weakly_canonical(a, error) == std::filesystem::weakly_canonical(b, error);
}

// Drops the page-cache pages of the file at path, once they are on the disk,
// so that the next run of it reads it from the disk as after a boot. Fails
// where they stay, as on a tmpfs, which has no disk to read them from.
void dropCachedPages(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || fsync(fd) != 0 || posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) != 0) die("dropping a copy's pages");
    const auto size = static_cast<std::size_t>(lseek(fd, 0, SEEK_END));
    const long page = sysconf(_SC_PAGESIZE);
    void* map = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    std::vector<unsigned char> resident((size + static_cast<std::size_t>(page) - 1) / static_cast<std::size_t>(page));
    if (map == MAP_FAILED || mincore(map, size, resident.data()) != 0) die("mincore");
    munmap(map, size);
    close(fd);
    if (std::any_of(resident.begin(), resident.end(), [](unsigned char bits) { return (bits & 1U) != 0; })) {
        std::fprintf(stderr, "bench: the pages of %s stay in memory (is /tmp a tmpfs?); try --page-cache written\n",
                     path.c_str());
        std::exit(2);
    }
}

// Draws the picture from a CSV made by an earlier run, into dir.
int drawFrom(const std::string& csv, const std::string& into) {
    // Into the CSV's own directory unless told otherwise.
    std::filesystem::path dir = into.empty() ? std::filesystem::path(csv).parent_path() : std::filesystem::path(into);
    if (dir.empty()) dir = std::filesystem::current_path();
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    const std::filesystem::path copy = dir / "crowd.csv";
    if (!std::filesystem::equivalent(csv, copy, error)) {
        if (!std::filesystem::copy_file(csv, copy, std::filesystem::copy_options::overwrite_existing, error)) {
            std::fprintf(stderr, "bench: cannot copy %s to %s: %s\n", csv.c_str(), copy.c_str(),
                         error.message().c_str());
            return 2;
        }
    }
    bool gnuplotMissing = false;
    if (drawCrowd(dir.string(), gnuplotMissing)) return 0;
    return gnuplotMissing ? 3 : 2;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    Programs programs{SERVER_PROGRAM, CLIENT_PROGRAM, GLIBC_SERVER_PROGRAM, GLIBC_CLIENT_PROGRAM,
                      BASELINE_CLIENT_PROGRAM};
    std::string plotFrom;
    const struct {
        const char* flag;
        std::string* value;
    } texts[] = {{"--only", &options.only},
                 {"--page-cache", &options.pageCache},
                 {"--plot", &options.plotDir},
                 {"--plot-from", &plotFrom},
                 {"--server", &programs.server},
                 {"--client", &programs.client},
                 {"--glibc-server", &programs.glibcServer},
                 {"--glibc-client", &programs.glibcClient}};
    // Options come in pairs, a flag and its value, but for --quick, which
    // sets what the options after it may change.
    bool wellFormed = true;
    for (int i = 1; wellFormed && i < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--quick") {
            quickOptions(options);
            --i;
            continue;
        }
        bool known = false;
        wellFormed = i + 1 < argc;
        if (!wellFormed) break;
        for (const auto& count : kCounts) {
            if (flag != count.flag) continue;
            options.*count.field = parseCount(argv[i + 1], count.flag);
            known = true;
        }
        for (const auto& text : texts) {
            if (flag != text.flag) continue;
            *text.value = argv[i + 1];
            known = true;
        }
        wellFormed = known;
    }
    const bool partKnown =
        options.only.empty() ||
        std::any_of(std::begin(kParts), std::end(kParts), [&](const auto& part) { return options.only == part.name; });
    const bool readFromDisk = options.pageCache == "read";
    if (!wellFormed || !partKnown || (!readFromDisk && options.pageCache != "written")) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    if (!plotFrom.empty()) return drawFrom(plotFrom, options.plotDir);
    options.maxRounds = std::max(options.maxRounds, options.rounds);
    options.floodMaxRounds = std::max(options.floodMaxRounds, options.floodRounds);
    programs.glibcServerToo = !samePath(programs.glibcServer, programs.server);
    programs.glibcClientToo = !samePath(programs.glibcClient, programs.client);
    signal(SIGPIPE, SIG_IGN);

    utsname machine{};
    uname(&machine);
    const auto started = Clock::now();
    std::printf("# tcp-echo benchmark\n\n");
    if (options.quick) {
        std::printf(
            "Quick run (--quick): one round or a few of each part, so its verdicts are only indicative; a run\n"
            "without --quick decides them.\n\n");
    }
    std::printf("Machine: %ld CPUs online, Linux %s; load average %s at the start.\n\n", sysconf(_SC_NPROCESSORS_ONLN),
                machine.release, loadAverage().c_str());
    std::printf("Programs: server %s, client %s, baseline client %s", programs.server.c_str(), programs.client.c_str(),
                programs.baselineClient.c_str());
    if (programs.glibcServerToo) std::printf(", glibc build of the server %s", programs.glibcServer.c_str());
    if (programs.glibcClientToo) std::printf(", glibc build of the client %s", programs.glibcClient.c_str());
    std::printf(".\n\nClients' pages: %s.\n\n", readFromDisk
                                                    ? "read from the disk at their first run (--page-cache read)"
                                                    : "as their copies wrote them (--page-cache written)");
    std::fflush(stdout);

    // The clients are run from fresh copies side by side: how many of a
    // program's pages the kernel maps at each fault, and how much each
    // mapping costs, depend on how the file came into the page cache, so
    // they must start out alike. "read": each copy's pages are dropped, and
    // its first run reads it from the disk, as an installed program is after
    // a boot; "written": they stay as the copy wrote them, as just after an
    // install, which makes a large static program start faster.
    char scratch[] = "/tmp/tcp-echo-bench-XXXXXX";
    if (mkdtemp(scratch) == nullptr) die("mkdtemp");
    for (auto [program, name] :
         {std::pair{&programs.client, "client"}, std::pair{&programs.glibcClient, "glibc_client"},
          std::pair{&programs.baselineClient, "baseline_client"}}) {
        const std::string copy = std::string(scratch) + "/" + name;
        std::filesystem::copy_file(*program, copy);
        if (readFromDisk) dropCachedPages(copy);
        *program = copy;
    }
    usePrograms(programs);

    Tally tally{.indicative = options.quick};
    for (const auto& part : kParts) {
        if (options.only.empty() || options.only == part.name) part.run(options, tally);
    }
    std::filesystem::remove_all(scratch);

    const int status = tally.exitStatus();
    const auto seconds = static_cast<long>(secondsSince(started));
    std::printf("Took %ld min %02ld s; load average %s at the end. %d missed, %d inconclusive: exit status %d.%s\n",
                seconds / 60, seconds % 60, loadAverage().c_str(), tally.missed, tally.inconclusive, status,
                options.quick ? " Quick run: the verdicts are only indicative." : "");
    return status;
}
