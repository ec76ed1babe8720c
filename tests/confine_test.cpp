// The confinement the server puts itself under once it listens: seen from
// outside on the running server, and call by call in a probe that confines
// itself with the same code.

#include "harness.hpp"

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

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

#if TCP_CONFINE_FILTER
// The kernel's Landlock ABI, 0 without Landlock.
int landlockAbi() {
    const long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0, 1U);
    return abi > 0 ? static_cast<int>(abi) : 0;
}
#endif

TEST_F(Confinement, ComesOnceTheServerListensAndBeforeItsListeningLine) {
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
    expected += "prctl(PR_SET_SECCOMP\n";
#endif
    EXPECT_EQ(calls, expected + "writev(1\n") << traceText();
}

// A wait with a time limit that a stop and a continue interrupt is resumed
// by the kernel as restart_syscall, which the list must let through: here
// the wait for a peer's request when there is no room to set it aside.
TEST_F(Confinement, AWaitResumedAfterAStopStillWaits) {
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
// unless the kernel merely has no seccomp filters. The first prctl sets the
// timer slack, at start.
struct StepCase {
    const char* name;
    const char* injection;
    bool filterStep;     // the injection hits the filter's prctl, the third
    std::string output;  // the whole output
    bool stops;
};

class ConfinementStep : public harness::IsolatedTest, public ::testing::WithParamInterface<StepCase> {};

TEST_P(ConfinementStep, ThatFailsIsReportedAndStopsTheServer) {
    const StepCase& row = GetParam();
    if (row.filterStep && !TCP_CONFINE_FILTER) GTEST_SKIP() << kWithoutFilter;
    Child& server = launchProgram(SERVER_PROGRAM, harness::underStrace(SERVER_PROGRAM, {row.injection}));
    if (row.stops) {
        EXPECT_EQ(harness::readRest(server), row.output);
        expectExitStatus(server, 1);
        return;
    }
    EXPECT_EQ(harness::readLine(server), row.output);
    Child& client = launchProgram(CLIENT_PROGRAM, {});
    EXPECT_EQ(harness::readRest(client), harness::clientOutput());
    harness::expectServed(server);
}

INSTANTIATE_TEST_SUITE_P(Injected, ConfinementStep,
                         ::testing::Values(StepCase{"NoNewPrivileges", "inject=prctl:error=EINVAL:when=2", false,
                                                    "listen tcp 127.0.0.1:12000: prctl: invalid argument\n", true},
                                           StepCase{"Filter", "inject=prctl:error=EACCES:when=3", true,
                                                    "listen tcp 127.0.0.1:12000: prctl: permission denied\n", true},
                                           StepCase{"KernelWithoutSeccompFilters", "inject=prctl:error=EINVAL:when=3",
                                                    true, harness::kListeningLine, false}),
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
              "mmap exec: operation not permitted\n"
              "mmap: ok\n"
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

TEST_F(Confinement, LandlockTakesFilesAndFromAbi4TcpBindAndConnect) {
    if (!TCP_CONFINE_FILTER) GTEST_SKIP() << kWithoutFilter;
    Child& child = probe("landlock");
    std::string out = harness::readRest(child);
    expectExitStatus(child, 0);
    const std::size_t abiAt = out.rfind("abi ");
    ASSERT_NE(abiAt, std::string::npos) << out;
    const int abi = std::stoi(out.substr(abiAt + 4));
    if (abi == 0) GTEST_SKIP() << "the kernel has no Landlock";
    const std::string net = abi >= 4 ? "permission denied" : "ok";
    EXPECT_EQ(out, "open: permission denied\nsocket: ok\nbind: " + net +
                       "\nconnect: " + (abi >= 4 ? net : "connection refused") + "\nabi " + std::to_string(abi) + "\n");
}

}  // namespace
