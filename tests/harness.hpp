// Helpers for tests that run the real programs and talk to them over
// loopback: starting a program with its standard output on a pipe, reading
// that output line by line with a time limit, raw peer sockets, and a
// private network namespace per test.
#pragma once

#include "procfs.hpp"
#include "unique_fd.hpp"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace harness {

// Generous limits for things that should happen at once: a test fails
// rather than hangs when they do not.
inline constexpr int kPromptMs = 10'000;

// The emulator that runs the programs where they are built for another
// architecture (qemu's user mode), or null. Under it, strace and /proc see
// the emulator, not the program, and the emulator has no seccomp.
#ifdef PROGRAM_LAUNCHER
inline constexpr const char* kLauncher = PROGRAM_LAUNCHER;
#else
inline constexpr const char* kLauncher = nullptr;
#endif

// Skips the calling test, with why, where the programs run under a launcher.
#define SKIP_UNDER_LAUNCHER(why)                                                              \
    do {                                                                                      \
        if (::harness::kLauncher != nullptr) GTEST_SKIP() << "under the emulator: " << (why); \
    } while (false)

inline const std::string kListeningLine = "tcp服务端开始监听12000端口...";
inline const std::string kHandlingLine = "tcp服务端开始处理请求...";
inline const std::string kHandledLine = "tcp服务端开始处理请求完毕...";
inline const std::string kConnectedLine = "获取127.0.0.1:12000连接成功...";
inline const std::string kRequest = "echo data to server ,then to client!!!";

// Gives the calling process a network namespace of its own with only the
// loopback interface, up unless loopbackUp is false; for a user other than
// root, inside a user namespace in which it is root (see netns.hpp), so that
// every user's tests are isolated alike. Where neither can be made, takes a
// lock shared by every user of the machine instead, once per process and
// held until it ends, so that such tests run one at a time on the machine's
// own port; returns false then.
bool isolateNetwork(bool loopbackUp = true);

struct Launch {
    std::vector<std::string> argv;
    std::vector<int> ignoredSignals;  // set to SIG_IGN before exec
    std::vector<int> blockedSignals;  // blocked in the mask passed on
    long maxOpenFiles = -1;           // RLIMIT_NOFILE, when not -1
    bool brokenStdout = false;        // stdout is a pipe with no reader
    bool closedStdin = false;         // started with descriptor 0 closed
    bool closedStdout = false;        // started with descriptor 1 closed
    bool closedStderr = false;        // started with descriptor 2 closed
    // Started where /dev/null does not exist, as in a bare chroot: in a
    // mount namespace of its own with an empty /dev. Needs a namespaced test.
    bool withoutDevNull = false;
    // Likewise started with an empty /proc, as where none is mounted.
    bool withoutProc = false;
    // A cgroup's cgroup.procs file, which the program is moved into before
    // it starts; unless empty.
    std::string cgroupProcs;
    // Passed on as descriptors 3, 4, ..., as a service manager passes its
    // sockets, with LISTEN_FDS (their count) and LISTEN_PID (the program's
    // pid) unless listenFds or listenPid gives another value.
    std::vector<int> passed;
    std::optional<std::string> listenFds;
    std::optional<std::string> listenPid;
    // Started as the first process (pid 1) of a PID namespace of its own,
    // as in a container with no init. Needs a namespaced test.
    bool firstProcess = false;
    // The standard output pipe's size (F_SETPIPE_SZ), unless 0; bytes put in
    // it before the program starts, which come first in its output; and
    // whether it is left non-blocking, as a parent may leave its own.
    int stdoutPipeSize = 0;
    std::string stdoutPrefill;
    bool nonBlockingStdout = false;
    // The timer slack passed on (PR_SET_TIMERSLACK), in ns, unless 0.
    unsigned long timerSlackNs = 0;
    // Unless empty, a v1 memory cgroup's directory that the program sees as
    // its memory hierarchy's root, as a container runtime shows it: in a
    // mount namespace of its own with a tmpfs on /sys/fs/cgroup, this
    // directory bind-mounted read-only on /sys/fs/cgroup/memory, while
    // /proc/self/cgroup still gives the host's path; or, with
    // cgroupNamespace, a cgroup namespace rooted at this cgroup and the
    // hierarchy mounted afresh there. The program is moved into cgroupProcs,
    // at or below it, before either.
    std::string shownCgroupRoot;
    bool cgroupNamespace = false;
};

// A started program. out is the read end of its standard output (empty when
// it was started with standard output closed). Its standard input is
// /dev/null unless it was started with it closed.
struct Child {
    pid_t pid = -1;
    tcp::UniqueFd out;
    tcp::UniqueFd exited;  // pidfd, readable once the process has ended
    std::string pending;   // output read but not yet handed out
    int status = -1;       // wait status once reaped
};

Child launch(const Launch& how);

// The command that runs program, for a wrapper to run: the program itself
// or, built for another architecture, the emulator and the program.
std::vector<std::string> programCommand(const std::string& program);

// A launch of program under strace with the given -e expressions; the trace
// goes to traceFile (or nowhere).
Launch underStrace(const std::string& program, const std::vector<std::string>& expressions,
                   const std::string& traceFile = "/dev/null");

// The same, stopping the program only at the traced calls (strace's
// --seccomp-bpf, which needs -f), so that tracing slows it as little as it
// can.
Launch underLightStrace(const std::string& program, const std::vector<std::string>& expressions,
                        const std::string& traceFile = "/dev/null");

// A system call of the programs' under every name that the C libraries they
// may be built with give it: glibc opens files with openat and waits for
// events with epoll_wait, where musl calls open and epoll_pwait (both send
// with sendto and receive with recvfrom). Each spelling is how a trace line
// of the call begins, up to the arguments that both have in common
// ("openat(AT_FDCWD, " beside "open("), and the O_LARGEFILE that musl adds
// to open's flags is passed over; numbers are as /proc/PID/syscall gives
// them.
struct Syscall {
    std::vector<std::string> spellings;
    std::vector<long> numbers;

    // The names to trace, as in "trace=" + kOpen.names(): "open,openat".
    std::string names() const;
    // Whether a line of a trace is this call, its arguments beginning with
    // args.
    bool matches(std::string_view line, std::string_view args = "") const;
};

inline const Syscall kOpen{{"open(", "openat(AT_FDCWD, "}, {SYS_open, SYS_openat}};
inline const Syscall kAccept{{"accept4(", "accept("}, {SYS_accept4, SYS_accept}};
inline const Syscall kEpollWait{{"epoll_wait(", "epoll_pwait("}, {SYS_epoll_wait, SYS_epoll_pwait}};
// Every call that waits for descriptors to become ready.
inline const Syscall kAnyWait{
    {"poll(", "ppoll(", "select(", "pselect6(", "epoll_wait(", "epoll_pwait(", "epoll_pwait2("},
    procfs::kReadinessWaits};

inline const Syscall kPoll{{"poll("}, {SYS_poll}};

// For each stretch of a trace between two waits for events (kEpollWait),
// how many of its lines are counted; the first stretch is the one before
// the first wait. Lines may begin with the process number that strace -f
// puts first.
std::vector<int> countsBetweenWaits(const std::string& trace, const std::function<bool(std::string_view)>& counted);

// Whether a line of a trace is a successful setsockopt of TCP_NODELAY to 1.
inline bool setsNoDelay(std::string_view line) {
    return line.starts_with("setsockopt(") &&
           line.find(", SOL_TCP, TCP_NODELAY, [1], 4) = 0") != std::string_view::npos;
}

// Whether process pid is in call now, waiting (as /proc/PID/syscall shows
// a process blocked in a system call).
bool blockedIn(pid_t pid, const Syscall& call);

// The value of a field of /proc/PID/status ("NSpid", "Seccomp"), empty
// when there is none.
std::string statusField(pid_t pid, std::string_view name);

// Whether process pid waits, in poll, for room to write on descriptor fd
// alone (its pollfd read from /proc/PID/mem).
bool waitsToWrite(pid_t pid, int fd);

// The process that strace (started as tracer) runs, once it has started it.
pid_t tracedProgram(pid_t tracer);

// Stops a process that is not the test's child, such as a traced one, and
// waits until it has stopped.
void stopProcess(pid_t pid);

// The next line of output without its line feed, or nullopt at end of output
// or when timeoutMs runs out.
std::optional<std::string> readLine(Child& child, int timeoutMs = kPromptMs);

// All output up to its end (the process and its children closed it).
std::string readRest(Child& child, int timeoutMs = kPromptMs);

// Waits for the process to end; its wait status, or nullopt on time-out.
std::optional<int> waitExit(Child& child, int timeoutMs = kPromptMs);

// True while the process has not ended.
bool running(Child& child);

// Stops the process (SIGSTOP) and waits until it has stopped; resume()
// lets it go on. Connections made meanwhile wait in the kernel's queues.
void suspend(Child& child);
void resume(Child& child);

// Looks at done every millisecond until it holds, for states that nothing
// reports (a socket table, a process's /proc entries); false on time-out.
bool awaitCondition(const std::function<bool()>& done, int timeoutMs = kPromptMs);

// Waits until something listens on 127.0.0.1:12000 in this namespace, for
// programs whose output cannot be read; false on time-out.
bool awaitListener(int timeoutMs = kPromptMs);

// The sockets in this namespace whose local address is 127.0.0.1:12000 and
// whose TCP state is state, spelt as /proc/net/tcp spells it: "0A"
// listening, "03" SYN_RECV (a handshake that the peer has begun and the
// kernel answered, not yet completed), "06" TIME_WAIT.
int endpointSockets(std::string_view state);

// How many connections wait on the listener on 127.0.0.1:12000 in this
// namespace to be accepted, their handshake complete; -1 when nothing
// listens there.
int acceptQueue();

using procfs::addressSpaceKb;
using procfs::cpuSeconds;
using procfs::descriptorFlags;
using procfs::openDescriptors;
using procfs::residentKb;

// Kills and reaps the process if it is still there.
void stop(Child& child);

// A blocking socket connected to 127.0.0.1:12000; empty on failure.
tcp::UniqueFd connectPeer();

// A listening socket on 127.0.0.1:12000 (without SO_REUSEADDR).
tcp::UniqueFd listenPeer(int backlog = 16);

bool sendBytes(int fd, std::string_view bytes);

// Everything the peer sends until it closes or resets; stops at timeoutMs.
std::string receiveUntilClosed(int fd, int timeoutMs = kPromptMs);

// Exactly n bytes, or fewer if the peer closes first or timeoutMs runs out.
std::string receiveExactly(int fd, std::size_t n, int timeoutMs = kPromptMs);

// Closes fd so that the peer gets a reset instead of an orderly end.
void resetAndClose(tcp::UniqueFd fd);

// The request bytes padded with zero bytes to a 1024-byte block.
std::string zeroPadded(std::string_view bytes);

// The client's whole output after an exchange whose reply is reply: the
// connected line, then the reply padded to 1024 bytes, as one line.
std::string clientOutput(std::string_view reply = kRequest);

// Expects the server's next lines to be those of count served connections.
void expectServed(Child& server, int count = 1);

// A signal sent to a running program, and whether it ends it.
struct SignalCase {
    const char* name;
    int sig;
    bool ignoredAtStart;
    bool blockedAtStart;
    bool ends;

    // The launch that passes the signal's state at start on to the program.
    Launch launch() const {
        Launch how;
        if (ignoredAtStart) how.ignoredSignals = {sig};
        if (blockedAtStart) how.blockedSignals = {sig};
        return how;
    }
};

// SIGTERM ends a program even when ignored at start; SIGINT and SIGHUP end it
// unless they were ignored at start. A signal blocked at start is not
// ignored: it ends the program too.
inline const SignalCase kSignalCases[] = {
    {"Term", SIGTERM, false, false, true},
    {"TermIgnoredAtStart", SIGTERM, true, false, true},
    {"TermBlockedAtStart", SIGTERM, false, true, true},
    {"Int", SIGINT, false, false, true},
    {"IntIgnoredAtStart", SIGINT, true, false, false},
    {"IntBlockedAtStart", SIGINT, false, true, true},
    {"Hup", SIGHUP, false, false, true},
    {"HupIgnoredAtStart", SIGHUP, true, false, false},
    {"HupBlockedAtStart", SIGHUP, false, true, true},
};

// SIGPIPE as a parent may leave it: a write to a standard output whose reader
// has gone ends the program by SIGPIPE in each case.
struct SigpipeCase {
    const char* name;
    bool ignored;
    bool blocked;

    // A launch with a broken standard output and SIGPIPE in this state.
    Launch launch() const {
        Launch how;
        how.brokenStdout = true;
        if (ignored) how.ignoredSignals = {SIGPIPE};
        if (blocked) how.blockedSignals = {SIGPIPE};
        return how;
    }
};

inline const SigpipeCase kSigpipeCases[] = {
    {"Default", false, false},
    {"Ignored", true, false},
    {"Blocked", false, true},
};

// Names a parameterised case after its name field.
struct CaseName {
    template <typename Info>
    std::string operator()(const Info& which) const {
        return which.param.name;
    }
};

// Text of a wait status, for failure messages.
std::string describeStatus(int status);

// A test in a network namespace of its own, which ends every program it
// started when it finishes.
class IsolatedTest : public ::testing::Test {
protected:
    void SetUp() override { namespaced_ = isolateNetwork(); }
    void TearDown() override {
        for (Child& child : children_) stop(child);
        if (!trace_.empty()) unlink(trace_.c_str());
    }

    // Starts program (argv[0] of how, or program when how has no argv).
    Child& launchProgram(const char* program, Launch how) {
        if (how.argv.empty()) how.argv = {program};
        children_.push_back(launch(how));
        return children_.back();
    }

    static void expectKilledBy(Child& child, int sig);
    static void expectExitStatus(Child& child, int code);

    // A trace file of the test's own, made afresh with a name nobody else
    // can have taken (the tests may run as root), and removed when the test
    // ends.
    const std::string& traceFile();
    // The whole trace, once the traced program has ended.
    std::string traceText() const;
    // The trace lines that begin with prefix, such as "connect(".
    int tracedCalls(const std::string& prefix) const;
    // The trace lines of call whose arguments begin with args.
    int tracedCalls(const Syscall& call, std::string_view args) const;

    bool namespaced_ = false;
    std::deque<Child> children_;
    std::string trace_;
};

}  // namespace harness
