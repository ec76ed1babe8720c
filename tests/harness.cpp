#include "harness.hpp"

#include "endpoint.hpp"
#include "netns.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace harness {
namespace {

long long nowMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

int leftMs(long long deadline) {
    const long long left = deadline - nowMs();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Waits until fd is readable; false on time-out.
bool awaitReadable(int fd, long long deadline) {
    for (;;) {
        pollfd entry{fd, POLLIN, 0};
        const int ready = poll(&entry, 1, leftMs(deadline));
        if (ready > 0) return true;
        if (ready == 0) return false;
        if (errno != EINTR) return false;
    }
}

// Reads what is there into child.pending; false at end of output.
bool fill(Child& child, long long deadline) {
    if (!awaitReadable(child.out.get(), deadline)) return false;
    char chunk[4096];
    const ssize_t got = read(child.out.get(), chunk, sizeof chunk);
    if (got <= 0) return false;
    child.pending.append(chunk, static_cast<std::size_t>(got));
    return true;
}

constexpr const char* kLockPath = "/run/lock/tcp-echo-tests.lock";

// Where namespaces cannot be made: one lock for every user's tests on this
// machine, in the directory that Debian keeps lock files in, taken once and
// held until the process ends, so that such tests run one at a time. A test
// process that runs several tests takes it for the first and keeps it.
bool takeMachineLock() {
    static const bool taken = [] {
        // Not created by open() when it is there: a sticky directory refuses
        // O_CREAT on another user's file. Never through a symbolic link.
        int fd = open(kLockPath, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT) {
            fd = open(kLockPath, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
            // Open to every user, whatever the umask took away.
            if (fd >= 0) fchmod(fd, 0666);
        }
        if (fd < 0 && errno == EEXIST) fd = open(kLockPath, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        struct stat info {};
        if (fd < 0 || fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return false;
        while (flock(fd, LOCK_EX) != 0) {
            if (errno != EINTR) return false;
        }
        return true;  // fd stays open, and the lock held, until the process ends
    }();
    return taken;
}

// The command that runs a program: itself or, built for another
// architecture, under the emulator named at configure time.
std::vector<std::string> command(const std::vector<std::string>& argv) {
    std::vector<std::string> args = argv;
#ifdef PROGRAM_LAUNCHER
    if (!args.empty() && (args[0] == SERVER_PROGRAM || args[0] == CLIENT_PROGRAM)) {
        args.insert(args.begin(), PROGRAM_LAUNCHER);
    }
#endif
    return args;
}

}  // namespace

bool isolateNetwork(bool loopbackUp) {
    const int err = netns::enterPrivate(loopbackUp);
    if (err == EPERM || err == ENOSPC || err == EUSERS || err == EINVAL || err == ENOSYS) {
        if (!takeMachineLock()) ADD_FAILURE() << "cannot take the lock " << kLockPath;
        return false;
    }
    if (err != 0) ADD_FAILURE() << "cannot set up a network namespace: " << std::strerror(err);
    return true;
}

std::vector<std::string> programCommand(const std::string& program) {
    return command({program});
}

Child launch(const Launch& how) {
    Child child;
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe2: " << std::strerror(errno);
        return child;
    }
    if (how.stdoutPipeSize > 0 && fcntl(pipeFds[1], F_SETPIPE_SZ, how.stdoutPipeSize) < how.stdoutPipeSize) {
        ADD_FAILURE() << "F_SETPIPE_SZ: " << std::strerror(errno);
    }
    // Written while the pipe still blocks, which the prefill must fit.
    if (!how.stdoutPrefill.empty() && write(pipeFds[1], how.stdoutPrefill.data(), how.stdoutPrefill.size()) !=
                                          static_cast<ssize_t>(how.stdoutPrefill.size())) {
        ADD_FAILURE() << "cannot prefill the output pipe: " << std::strerror(errno);
    }
    // The write end's open file, which only the program holds from now on.
    if (how.nonBlockingStdout && fcntl(pipeFds[1], F_SETFL, O_NONBLOCK) != 0) {
        ADD_FAILURE() << "F_SETFL: " << std::strerror(errno);
    }
    if (how.brokenStdout || how.closedStdout) {
        // Closed before the program exists, so that not even its first line
        // can find a reader.
        close(pipeFds[0]);
        pipeFds[0] = -1;
    }
    const std::vector<std::string> args = command(how.argv);
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    sigset_t blocked;
    sigemptyset(&blocked);
    for (int sig : how.blockedSignals) sigaddset(&blocked, sig);
    const char* cgroupProcs = how.cgroupProcs.empty() ? nullptr : how.cgroupProcs.c_str();

    // The environment, with the activation variables when descriptors are
    // passed; the program's pid, known only in the child, is written there
    // into room kept for it.
    std::vector<std::string> activation;
    if (!how.passed.empty() || how.listenFds || how.listenPid) {
        activation.push_back("LISTEN_FDS=" + how.listenFds.value_or(std::to_string(how.passed.size())));
        activation.push_back("LISTEN_PID=" + how.listenPid.value_or(std::string(20, '\0')));
    }
    std::vector<char*> envp;
    for (char** variable = environ; *variable != nullptr; ++variable) {
        if (activation.empty() || std::string_view(*variable).substr(0, 7) != "LISTEN_") envp.push_back(*variable);
    }
    for (std::string& variable : activation) envp.push_back(variable.data());
    envp.push_back(nullptr);
    char* pidRoom = !activation.empty() && !how.listenPid ? activation.back().data() + 11 : nullptr;

    // As pid 1 of a new PID namespace: clone as fork does, with
    // CLONE_NEWPID, which leaves the test's own namespace as it is.
    const pid_t pid =
        how.firstProcess ? static_cast<pid_t>(syscall(SYS_clone, CLONE_NEWPID | SIGCHLD, 0, 0, 0, 0)) : fork();
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec. A process
        // group of its own lets stop() end a wrapper and what it runs.
        setpgid(0, 0);
        for (int sig : how.ignoredSignals) signal(sig, SIG_IGN);
        sigprocmask(SIG_BLOCK, &blocked, nullptr);
        if (how.timerSlackNs != 0) prctl(PR_SET_TIMERSLACK, how.timerSlackNs, 0UL, 0UL, 0UL);
        // Standard input is /dev/null, whatever the test runner was given.
        const int devNull = open("/dev/null", O_RDONLY);
        dup2(devNull, STDIN_FILENO);
        dup2(pipeFds[1], STDOUT_FILENO);
        // The passed descriptors from 3 on, by way of numbers above any of
        // theirs; nothing else beyond the standard three is passed on,
        // whatever the test runner left open.
        constexpr int kAside = 1000;
        for (std::size_t i = 0; i < how.passed.size(); ++i) dup2(how.passed[i], kAside + static_cast<int>(i));
        for (std::size_t i = 0; i < how.passed.size(); ++i) dup2(kAside + static_cast<int>(i), 3 + static_cast<int>(i));
        syscall(SYS_close_range, 3u + static_cast<unsigned>(how.passed.size()), ~0u, 0u);
        if (pidRoom != nullptr) {
            char digits[20];
            int count = 0;
            for (pid_t rest = getpid(); rest > 0; rest /= 10) digits[count++] = static_cast<char>('0' + rest % 10);
            while (count > 0) *pidRoom++ = digits[--count];
            *pidRoom = '\0';
        }
        // Private, so that the empty /dev or /proc is seen by this process
        // alone.
        const char* emptied = how.withoutDevNull ? "/dev" : how.withoutProc ? "/proc" : nullptr;
        if (emptied != nullptr &&
            (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
             mount("tmpfs", emptied, "tmpfs", MS_NOSUID | MS_NOEXEC, nullptr) != 0)) {
            _exit(126);
        }
        if (cgroupProcs != nullptr) {
            // "0" moves the writer itself.
            const int procs = open(cgroupProcs, O_WRONLY | O_CLOEXEC);
            if (procs < 0 || write(procs, "0", 1) != 1) _exit(126);
            close(procs);
        }
        if (how.closedStdin) close(STDIN_FILENO);
        if (how.closedStdout) close(STDOUT_FILENO);
        if (how.closedStderr) close(STDERR_FILENO);
        // Last, so that a limit below 3 keeps none of the above from its
        // descriptors.
        if (how.maxOpenFiles >= 0) {
            rlimit limit{static_cast<rlim_t>(how.maxOpenFiles), static_cast<rlim_t>(how.maxOpenFiles)};
            setrlimit(RLIMIT_NOFILE, &limit);
        }
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    close(pipeFds[1]);
    if (pid < 0) {
        if (pipeFds[0] >= 0) close(pipeFds[0]);
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        return child;
    }
    setpgid(pid, pid);  // also here, so that it holds before stop() can run
    child.pid = pid;
    if (pipeFds[0] >= 0) child.out.reset(pipeFds[0]);
    child.exited.reset(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    if (!child.exited) ADD_FAILURE() << "pidfd_open: " << std::strerror(errno);
    return child;
}

Launch underStrace(const std::string& program, const std::vector<std::string>& expressions,
                   const std::string& traceFile) {
    Launch how;
    std::vector<std::string>& argv = how.argv;
    // Leak checking cannot work under a tracer; everything else can.
    argv = {STRACE_PROGRAM, "-qq", "-E", "ASAN_OPTIONS=detect_leaks=0", "-o", traceFile};
    for (const std::string& expression : expressions) {
        argv.emplace_back("-e");
        argv.push_back(expression);
    }
    argv.push_back(program);
    return how;
}

Launch underLightStrace(const std::string& program, const std::vector<std::string>& expressions,
                        const std::string& traceFile) {
    Launch how = underStrace(program, expressions, traceFile);
    how.argv.insert(how.argv.begin() + 1, {"-f", "--seccomp-bpf"});
    return how;
}

std::vector<int> countsBetweenWaits(const std::string& trace, const std::function<bool(std::string_view)>& counted) {
    std::vector<int> counts(1, 0);
    std::istringstream lines(trace);
    for (std::string line; std::getline(lines, line);) {
        line.erase(0, line.find_first_not_of("0123456789 "));
        if (kEpollWait.matches(line)) counts.push_back(0);
        if (counted(line)) ++counts.back();
    }
    return counts;
}

std::string Syscall::names() const {
    std::string joined;
    for (const std::string& spelling : spellings) {
        if (!joined.empty()) joined += ',';
        joined += spelling.substr(0, spelling.find('('));
    }
    return joined;
}

bool Syscall::matches(std::string_view line, std::string_view args) const {
    // musl passes O_LARGEFILE to open, which glibc leaves to the kernel on
    // 64-bit systems; it means nothing here.
    constexpr std::string_view kLargeFile = "|O_LARGEFILE";
    std::string plain(line);
    for (std::size_t at; (at = plain.find(kLargeFile)) != std::string::npos;) plain.erase(at, kLargeFile.size());
    return std::any_of(spellings.begin(), spellings.end(), [&](const std::string& spelling) {
        return plain.starts_with(spelling) && std::string_view(plain).substr(spelling.size()).starts_with(args);
    });
}

bool blockedIn(pid_t pid, const Syscall& call) {
    const long number = procfs::currentSyscall(pid);
    return std::find(call.numbers.begin(), call.numbers.end(), number) != call.numbers.end();
}

std::string statusField(pid_t pid, std::string_view name) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string field, value; std::getline(status, field, ':') && std::getline(status >> std::ws, value);) {
        if (field == name) return value;
    }
    return {};
}

bool waitsToWrite(pid_t pid, int fd) {
    // "NR FDS NFDS TIMEOUT ..." with the arguments in hex.
    std::ifstream syscallFile("/proc/" + std::to_string(pid) + "/syscall");
    long number = -1;
    std::string fdsText;
    std::string nfdsText;
    if (!(syscallFile >> number >> fdsText >> nfdsText) || (number != SYS_poll && number != SYS_ppoll)) return false;
    if (std::stoul(nfdsText, nullptr, 16) != 1) return false;
    const tcp::UniqueFd memory(open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC));
    pollfd entry{};
    const auto at = static_cast<off_t>(std::stoull(fdsText, nullptr, 16));
    if (!memory || pread(memory.get(), &entry, sizeof entry, at) != static_cast<ssize_t>(sizeof entry)) return false;
    return entry.fd == fd && (entry.events & POLLOUT) != 0;
}

pid_t tracedProgram(pid_t tracer) {
    const std::string path = "/proc/" + std::to_string(tracer) + "/task/" + std::to_string(tracer) + "/children";
    pid_t pid = -1;
    if (!awaitCondition([&] { return static_cast<bool>(std::ifstream(path) >> pid); })) {
        ADD_FAILURE() << "strace started nothing";
    }
    return pid;
}

void stopProcess(pid_t pid) {
    ASSERT_EQ(kill(pid, SIGSTOP), 0);
    const auto stopped = [pid] {
        const char state = procfs::processState(pid);
        return state == 't' || state == 'T';
    };
    ASSERT_TRUE(awaitCondition(stopped)) << "process " << pid << " did not stop";
}

std::optional<std::string> readLine(Child& child, int timeoutMs) {
    const long long deadline = nowMs() + timeoutMs;
    for (;;) {
        const std::size_t end = child.pending.find('\n');
        if (end != std::string::npos) {
            std::string line = child.pending.substr(0, end);
            child.pending.erase(0, end + 1);
            return line;
        }
        if (!child.out || !fill(child, deadline)) return std::nullopt;
    }
}

std::string readRest(Child& child, int timeoutMs) {
    const long long deadline = nowMs() + timeoutMs;
    while (child.out && fill(child, deadline)) {
    }
    std::string rest;
    rest.swap(child.pending);
    return rest;
}

std::optional<int> waitExit(Child& child, int timeoutMs) {
    if (child.pid < 0) return child.status;
    if (!awaitReadable(child.exited.get(), nowMs() + timeoutMs)) return std::nullopt;
    int status = 0;
    while (waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
    }
    child.pid = -1;
    child.status = status;
    return status;
}

bool running(Child& child) {
    if (child.pid < 0) return false;
    pollfd entry{child.exited.get(), POLLIN, 0};
    return poll(&entry, 1, 0) == 0;
}

void suspend(Child& child) {
    ASSERT_EQ(kill(child.pid, SIGSTOP), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child.pid, &status, WUNTRACED), child.pid);
    ASSERT_TRUE(WIFSTOPPED(status)) << describeStatus(status);
}

void resume(Child& child) {
    ASSERT_EQ(kill(child.pid, SIGCONT), 0);
}

bool awaitCondition(const std::function<bool()>& done, int timeoutMs) {
    const long long deadline = nowMs() + timeoutMs;
    while (!done()) {
        if (nowMs() >= deadline) return false;
        const timespec interval{0, 1'000'000};
        nanosleep(&interval, nullptr);
    }
    return true;
}

bool awaitListener(int timeoutMs) {
    return awaitCondition([] { return endpointSockets("0A") > 0; }, timeoutMs);
}

namespace {

// One line of /proc/net/tcp: "  0: 0100007F:2EE0 0100007F:9C40 06
// 00000000:00000000 ..." (addresses, ports and queues in hex).
struct SocketLine {
    std::string local;
    std::string state;
    std::string queues;  // "TX:RX"; for a listener RX is its accept queue
};

std::vector<SocketLine> endpointLines() {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // heading
    std::vector<SocketLine> lines;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot;
        std::string remote;
        SocketLine socket;
        fields >> slot >> socket.local >> remote >> socket.state >> socket.queues;
        if (socket.local == "0100007F:2EE0") lines.push_back(socket);
    }
    return lines;
}

}  // namespace

int endpointSockets(std::string_view state) {
    int count = 0;
    for (const SocketLine& socket : endpointLines()) {
        if (socket.state == state) ++count;
    }
    return count;
}

int acceptQueue() {
    for (const SocketLine& socket : endpointLines()) {
        const std::size_t colon = socket.queues.find(':');
        if (socket.state == "0A" && colon != std::string::npos) {
            return static_cast<int>(std::stol(socket.queues.substr(colon + 1), nullptr, 16));
        }
    }
    return -1;
}

void stop(Child& child) {
    if (child.pid < 0) return;
    kill(-child.pid, SIGKILL);
    waitExit(child);
}

tcp::UniqueFd connectPeer() {
    tcp::UniqueFd sock(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in address = tcp::endpointAddress();
    if (!sock || connect(sock.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ADD_FAILURE() << "connect to 127.0.0.1:12000: " << std::strerror(errno);
        return {};
    }
    return sock;
}

tcp::UniqueFd listenPeer(int backlog) {
    tcp::UniqueFd sock(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in address = tcp::endpointAddress();
    if (!sock || bind(sock.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(sock.get(), backlog) != 0) {
        ADD_FAILURE() << "listen on 127.0.0.1:12000: " << std::strerror(errno);
        return {};
    }
    return sock;
}

bool sendBytes(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t sent = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

std::string receiveExactly(int fd, std::size_t n, int timeoutMs) {
    const long long deadline = nowMs() + timeoutMs;
    std::string bytes;
    char chunk[4096];
    while (bytes.size() < n) {
        if (!awaitReadable(fd, deadline)) {
            ADD_FAILURE() << "timed out after " << bytes.size() << " bytes, "
                          << (n == std::string::npos ? "before the peer closed" : "of " + std::to_string(n));
            break;
        }
        const std::size_t want = std::min(sizeof chunk, n - bytes.size());
        const ssize_t got = recv(fd, chunk, want, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        bytes.append(chunk, static_cast<std::size_t>(got));
    }
    return bytes;
}

std::string receiveUntilClosed(int fd, int timeoutMs) {
    return receiveExactly(fd, std::string::npos, timeoutMs);
}

void resetAndClose(tcp::UniqueFd fd) {
    linger abort{1, 0};
    setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
}

std::string zeroPadded(std::string_view bytes) {
    std::string block(bytes.substr(0, 1024));
    block.resize(1024, '\0');
    return block;
}

std::string clientOutput(std::string_view reply) {
    return kConnectedLine + "\n" + zeroPadded(reply) + "\n";
}

void expectServed(Child& server, int count) {
    for (int i = 0; i < count; ++i) {
        EXPECT_EQ(readLine(server), kHandlingLine) << "connection " << i;
        EXPECT_EQ(readLine(server), kHandledLine) << "connection " << i;
    }
}

std::string describeStatus(int status) {
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return std::string("killed by ") + strsignal(WTERMSIG(status));
    return "wait status " + std::to_string(status);
}

void IsolatedTest::expectKilledBy(Child& child, int sig) {
    const auto status = waitExit(child);
    ASSERT_TRUE(status.has_value()) << "still running";
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == sig) << describeStatus(*status);
}

void IsolatedTest::expectExitStatus(Child& child, int code) {
    const auto status = waitExit(child);
    ASSERT_TRUE(status.has_value()) << "still running";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == code) << describeStatus(*status);
}

const std::string& IsolatedTest::traceFile() {
    static const std::string kNowhere = "/dev/null";
    if (trace_.empty()) {
        // Made here, so that strace writes to a file of this test's, never
        // to one that another user put in a name it might have guessed.
        std::string path = "/tmp/tcp-echo-trace-XXXXXX";
        const int fd = mkstemp(path.data());
        if (fd < 0) {
            ADD_FAILURE() << "mkstemp: " << std::strerror(errno);
            return kNowhere;
        }
        close(fd);
        trace_ = path;
    }
    return trace_;
}

std::string IsolatedTest::traceText() const {
    std::ifstream file(trace_);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

int IsolatedTest::tracedCalls(const std::string& prefix) const {
    return tracedCalls(Syscall{{prefix}, {}}, "");
}

int IsolatedTest::tracedCalls(const Syscall& call, std::string_view args) const {
    std::ifstream file(trace_);
    std::string line;
    int count = 0;
    while (std::getline(file, line)) {
        if (call.matches(line, args)) ++count;
    }
    return count;
}

}  // namespace harness
