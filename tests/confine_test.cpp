// The confinement the server puts itself under once it listens: seen from
// outside on the running server, call by call in a probe that confines
// itself with the same code, and the seccomp filter's program run over
// rows of calls, as the tests build it and as the programs' build does.

#include "filter_rows.hpp"
#include "harness.hpp"
#include "syscall_filter.hpp"

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

namespace {

using harness::Child;

// The sanitizer build's server runs without the filter and Landlock, whose
// run-time opens files and makes calls of its own.
constexpr const char* kWithoutFilter =
    "the sanitizer build runs the server without its seccomp filter and Landlock rules";

class Confinement : public harness::IsolatedTest {
protected:
    Child& probe(const char* mode) {
        harness::Launch how;
        how.argv = {PROBE_PROGRAM, mode};
        return launchProgram(PROBE_PROGRAM, how);
    }
};

// The fields of /proc/PID/status that name the confinement, as "NAME: VALUE"
// lines in their order.
std::string confinementFields(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string fields;
    for (std::string name, value; std::getline(status, name, ':') && std::getline(status >> std::ws, value);) {
        if (name == "NoNewPrivs" || name == "Seccomp") fields += name + ": " + value + "\n";
    }
    return fields;
}

TEST_F(Confinement, ARunningServerHasNoNewPrivilegesAndItsFilter) {
    SKIP_UNDER_LAUNCHER("qemu has no seccomp, and /proc shows the emulator");
    Child& server = launchProgram(SERVER_PROGRAM, {});
    // Confined before it says that it listens.
    ASSERT_EQ(harness::readLine(server), harness::kListeningLine);
#if TCP_CONFINE_FILTER
    EXPECT_EQ(confinementFields(server.pid), "NoNewPrivs: 1\nSeccomp: 2\n");
#else
    std::cout << "note: " << kWithoutFilter << "\n";
    EXPECT_EQ(confinementFields(server.pid), "NoNewPrivs: 1\nSeccomp: 0\n");
#endif
    // And it still serves.
    Child& client = launchProgram(CLIENT_PROGRAM, {});
    EXPECT_EQ(harness::readRest(client), harness::clientOutput());
    harness::expectServed(server);
}

// The kernel's Landlock ABI, 0 without Landlock.
int landlockAbi() {
    const long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0, 1U);
    return abi > 0 ? static_cast<int>(abi) : 0;
}

TEST_F(Confinement, ComesOnceTheServerListensAndBeforeItsListeningLine) {
    SKIP_UNDER_LAUNCHER("strace cannot trace through the emulator");
    Child& server = launchProgram(
        SERVER_PROGRAM,
        harness::underStrace(SERVER_PROGRAM, {"trace=listen,prctl,landlock_restrict_self,writev"}, traceFile()));
    ASSERT_EQ(harness::readLine(server), harness::kListeningLine);
    stop(server);
    std::istringstream trace(traceText());
    std::string calls;
    for (std::string line; std::getline(trace, line);) {
        if (line.ends_with(" = 0") || line.starts_with("writev(1,")) calls += line.substr(0, line.find(',')) + "\n";
    }
    // The timer slack is set at start, long before.
    std::string expected = "prctl(PR_SET_TIMERSLACK\nlisten(3\nprctl(PR_SET_NO_NEW_PRIVS\n";
#if TCP_CONFINE_FILTER
    if (landlockAbi() > 0) expected += "landlock_restrict_self(4\n";
    // The probe for filters (EFAULT), then the filter.
    expected += "prctl(PR_SET_SECCOMP\n";
#endif
    EXPECT_EQ(calls, expected + "writev(1\n") << traceText();
}

// A wait with a time limit that a stop and a continue interrupt is resumed
// by the kernel as restart_syscall, which the list must let through: here
// the wait for a peer's request when there is no room to set it aside.
TEST_F(Confinement, AWaitResumedAfterAStopStillWaits) {
    SKIP_UNDER_LAUNCHER("/proc shows the emulator's calls, not the program's");
    harness::Launch how;
    how.maxOpenFiles = 16;
    Child& server = launchProgram(SERVER_PROGRAM, how);
    ASSERT_EQ(harness::readLine(server), harness::kListeningLine);
    tcp::UniqueFd late = harness::connectPeer();
    ASSERT_TRUE(harness::awaitCondition([&] { return harness::blockedIn(server.pid, harness::kPoll); }));
    harness::suspend(server);
    harness::resume(server);
    const harness::Syscall restarted{{"restart_syscall("}, {SYS_restart_syscall}};
    ASSERT_TRUE(harness::awaitCondition([&] { return harness::blockedIn(server.pid, restarted); }));
    ASSERT_TRUE(harness::sendBytes(late.get(), "late"));
    EXPECT_EQ(harness::receiveUntilClosed(late.get()), harness::zeroPadded("late"));
    harness::expectServed(server);
}

// A confinement step's prctl failing: the server stops, with an error line,
// unless the kernel merely has no seccomp filters. The prctl calls before
// the confinement's (the timer slack's, at start) are counted first.
struct StepCase {
    const char* name;
    const char* err;
    int nth;             // of the confinement's prctl calls: 1 no-new-privileges,
                         // 2 the probe for seccomp filters, 3 the filter's install
    std::string output;  // the whole output
    bool stops;
};

class ConfinementStep : public harness::IsolatedTest, public ::testing::WithParamInterface<StepCase> {
protected:
    // How many prctl calls the server makes before those of its
    // confinement, from a trace of one start.
    int prctlsBefore() {
        Child& server =
            launchProgram(SERVER_PROGRAM, harness::underStrace(SERVER_PROGRAM, {"trace=prctl"}, traceFile()));
        EXPECT_EQ(harness::readLine(server), harness::kListeningLine);
        stop(server);
        std::istringstream trace(traceText());
        int before = 0;
        for (std::string line; std::getline(trace, line) && line.find("PR_SET_NO_NEW_PRIVS") == std::string::npos;) {
            if (line.starts_with("prctl(")) ++before;
        }
        return before;
    }
};

TEST_P(ConfinementStep, ThatFailsIsReportedAndStopsTheServer) {
    SKIP_UNDER_LAUNCHER("strace cannot trace through the emulator");
    const StepCase& row = GetParam();
    if (row.nth > 1 && !TCP_CONFINE_FILTER) GTEST_SKIP() << kWithoutFilter;
    const std::string injection =
        std::string("inject=prctl:error=") + row.err + ":when=" + std::to_string(prctlsBefore() + row.nth);
    Child& server = launchProgram(SERVER_PROGRAM, harness::underStrace(SERVER_PROGRAM, {injection}));
    if (row.stops) {
        EXPECT_EQ(harness::readRest(server), row.output);
        expectExitStatus(server, 1);
        return;
    }
    EXPECT_EQ(harness::readLine(server), row.output);
    // Without the filter, and serving.
    EXPECT_EQ(confinementFields(harness::tracedProgram(server.pid)), "NoNewPrivs: 1\nSeccomp: 0\n");
    Child& client = launchProgram(CLIENT_PROGRAM, {});
    EXPECT_EQ(harness::readRest(client), harness::clientOutput());
    harness::expectServed(server);
}

INSTANTIATE_TEST_SUITE_P(
    Injected, ConfinementStep,
    ::testing::Values(
        StepCase{"NoNewPrivileges", "EINVAL", 1, "listen tcp 127.0.0.1:12000: prctl: invalid argument\n", true},
        // The probe's answer other than EFAULT or EINVAL: the kernel, or a
        // manager's filter, refuses seccomp.
        StepCase{"FilterProbe", "EACCES", 2, "listen tcp 127.0.0.1:12000: prctl: permission denied\n", true},
        StepCase{"KernelWithoutSeccompFilters", "EINVAL", 2, harness::kListeningLine, false},
        // Once filters exist, EINVAL means a program the kernel refused.
        StepCase{"FilterRefusedAsInvalid", "EINVAL", 3, "listen tcp 127.0.0.1:12000: prctl: invalid argument\n", true},
        StepCase{"Filter", "EACCES", 3, "listen tcp 127.0.0.1:12000: prctl: permission denied\n", true}),
    harness::CaseName());

TEST_F(Confinement, TheFilterRefusesWithEpermWhatTheServerNeverCalls) {
    if (!TCP_CONFINE_FILTER) GTEST_SKIP() << kWithoutFilter;
    Child& child = probe("filter");
    EXPECT_EQ(harness::readRest(child),
              "pipe2: operation not permitted\n"
              "open: operation not permitted\n"
              "socket: operation not permitted\n"
              "execve: operation not permitted\n"
              "ioctl TIOCGWINSZ: operation not permitted\n"
              "ioctl FIONBIO: ok\n"
              "setsockopt TCP_NODELAY: ok\n"
              "setsockopt SO_KEEPALIVE: operation not permitted\n"
              "getsockopt TCP_INFO: ok\n"
              "getsockopt SO_ERROR: operation not permitted\n"
              "mmap exec: operation not permitted\n"
              "mmap: ok\n"
              "madvise MADV_FREE: ok\n"
              "madvise MADV_DONTNEED: operation not permitted\n"
              "munmap: ok\n"
              "brk: ok\n"
              "clock_gettime: ok\n"
              "epoll_create1: ok\n"
              "epoll_ctl: ok\n"
              "epoll_wait: ok\n"
              "poll: ok\n"
              "close: ok\n"
              "still here\n");
    expectExitStatus(child, 0);
}

// A call of another ABI than the program's goes round the list of numbers,
// which are the program's ABI's: the filter ends the process instead.
TEST_F(Confinement, ACallOfAnotherAbiEndsTheProcess) {
    if (!TCP_CONFINE_FILTER) GTEST_SKIP() << kWithoutFilter;
#if !defined(__x86_64__)
    GTEST_SKIP() << "x86-64 only";
#endif
    for (const char* abi : {"i386", "x32"}) {
        Child& child = probe(abi);
        EXPECT_EQ(harness::readRest(child), "") << abi;
        expectKilledBy(child, SIGSYS);
    }
}

// Each right the server's Landlock rules take away, the ABI that brought
// it, and what the probe gets where the ruleset does not handle it.
struct LandlockRight {
    const char* name;
    int abi;
    const char* unhandled;
};

constexpr LandlockRight kLandlockRights[] = {
    // Refused at every ABI in any case: an exec opens the file for reading
    // too.
    {"execute", 1, ""},
    {"write file", 1, ""},
    {"read file", 1, ""},
    {"read dir", 1, ""},
    {"remove dir", 1, ""},
    {"remove file", 1, ""},
    {"make char", 1, ""},
    {"make dir", 1, ""},
    {"make reg", 1, ""},
    {"make sock", 1, ""},
    {"make fifo", 1, ""},
    {"make block", 1, ""},
    {"make sym", 1, ""},
    // A move to another directory: refused at every ABI, as it needs rights
    // of ABI 1 too.
    {"refer", 1, ""},
    {"truncate", 3, "ok"},
    {"ioctl dev", 5, "inappropriate ioctl for device"},
    {"bind tcp", 4, "ok"},
    // Nothing listens in the test's namespace.
    {"connect tcp", 4, "connection refused"},
};

// The probe's whole output at abi.
std::string landlockOutput(int abi) {
    std::string out = "abi " + std::to_string(abi) + "\n";
    for (const LandlockRight& right : kLandlockRights) {
        out += std::string(right.name) + ": " + (abi >= right.abi ? "permission denied" : right.unhandled) + "\n";
    }
    return out;
}

// At each ABI from 1 to the kernel's, as the server would set its rules on
// a kernel that offers that ABI.
TEST_F(Confinement, LandlockTakesEachRightFromTheAbiThatBroughtIt) {
    if (!TCP_CONFINE_FILTER) GTEST_SKIP() << kWithoutFilter;
    const int kernelAbi = landlockAbi();
    if (kernelAbi == 0) GTEST_SKIP() << "the kernel has no Landlock";
    for (int abi = 1; abi <= kernelAbi; ++abi) {
        std::string dir = (std::filesystem::temp_directory_path() / "confine-landlock-XXXXXX").string();
        ASSERT_NE(mkdtemp(dir.data()), nullptr);
        harness::Launch how;
        how.argv = {PROBE_PROGRAM, "landlock", std::to_string(abi), dir};
        Child& child = launchProgram(PROBE_PROGRAM, how);
        EXPECT_EQ(harness::readRest(child), landlockOutput(abi)) << "at ABI " << abi;
        expectExitStatus(child, 0);
        std::filesystem::remove_all(dir);
    }
}

}  // namespace

namespace filter_rows {
// A row as GoogleTest names it in a failure.
void PrintTo(const Row& row, std::ostream* os) {
    *os << row.name;
}
}  // namespace filter_rows

namespace {

// The filter's own program, as the tests build it, decides each row.
class SyscallFilter : public ::testing::TestWithParam<filter_rows::Row> {};

TEST_P(SyscallFilter, GivesTheRowItsVerdict) {
    const filter_rows::Row& row = GetParam();
    EXPECT_EQ(filter_rows::verdictName(filter_rows::run(tcp::filter::kFilter, row.call)),
              std::string(filter_rows::verdictName(row.verdict)));
}

INSTANTIATE_TEST_SUITE_P(Rows, SyscallFilter, ::testing::ValuesIn(filter_rows::kRows), harness::CaseName());

// The evaluator itself: a program the kernel would refuse gets no verdict.
TEST(SyscallFilterEvaluator, RefusesWhatTheKernelWouldNotLoad) {
    using tcp::filter::SockFilter;
    const filter_rows::Call call = filter_rows::call(SYS_close, 4);
    const SockFilter allow{tcp::filter::kRet, 0, 0, tcp::filter::kRetAllow};
    const SockFilter loadNr{tcp::filter::kLdAbsW, 0, 0, 0};
    EXPECT_EQ(filter_rows::run(std::array{allow}, call), filter_rows::Verdict::Allowed);
    // Cut short: no return last.
    EXPECT_EQ(filter_rows::run(std::array{loadNr}, call), filter_rows::Verdict::Invalid);
    // A jump past the end.
    const SockFilter farJump{tcp::filter::kJeq, 1, 0, 0};
    EXPECT_EQ(filter_rows::run(std::array{loadNr, farJump, allow}, call), filter_rows::Verdict::Invalid);
    // A load past seccomp_data, and one not on a word.
    const SockFilter pastData{tcp::filter::kLdAbsW, 0, 0, 64};
    EXPECT_EQ(filter_rows::run(std::array{pastData, allow}, call), filter_rows::Verdict::Invalid);
    const SockFilter unaligned{tcp::filter::kLdAbsW, 0, 0, 2};
    EXPECT_EQ(filter_rows::run(std::array{unaligned, allow}, call), filter_rows::Verdict::Invalid);
    // An argument's high word is read where it is.
    const SockFilter loadHigh{tcp::filter::kLdAbsW, 0, 0, tcp::filter::argOffset(0) + 4};
    const SockFilter isOne{tcp::filter::kJeq, 0, 1, 1};
    const SockFilter kill{tcp::filter::kRet, 0, 0, tcp::filter::kRetKillProcess};
    EXPECT_EQ(filter_rows::run(std::array{loadHigh, isOne, allow, kill}, filter_rows::call(SYS_close, 1L << 32)),
              filter_rows::Verdict::Allowed);
    EXPECT_EQ(filter_rows::run(std::array{loadHigh, isOne, allow, kill}, call), filter_rows::Verdict::Killed);
}

// The same rows against the filter as built beside the programs, with the
// call numbers of their architecture's headers: under the emulator for
// another architecture, whose own seccomp the program then never needs.
TEST(SyscallFilter, AsBuiltForTheProgramsGivesEveryRowItsVerdict) {
    harness::Launch how;
    how.argv = {FILTER_CHECK_PROGRAM};
#ifdef PROGRAM_LAUNCHER
    how.argv.insert(how.argv.begin(), PROGRAM_LAUNCHER);
#endif
    Child child = harness::launch(how);
    const std::string out = harness::readRest(child);
    // "N rows, 0 wrong", N a count of at least one.
    const std::string_view summary = " rows, 0 wrong\n";
    const std::size_t count = out.find_first_not_of("0123456789");
    EXPECT_TRUE(count > 0 && count != std::string::npos && out[0] != '0' && out.substr(count) == summary) << out;
    const std::optional<int> status = harness::waitExit(child);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0) << harness::describeStatus(*status);
}

}  // namespace
