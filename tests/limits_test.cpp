// The server where it cannot set every silent peer aside: too few
// descriptors, no memory for its table, no epoll instance, a descriptor
// limit it cannot raise; and a crowd of set-aside peers whose time runs out
// all at once.

#include "cgroup.hpp"
#include "harness.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using harness::Child;
using std::chrono::milliseconds;

// A launch of program by bash with descriptors first to last open on
// /dev/null, which bash leaves to it.
std::vector<std::string> inheriting(int first, int last, const std::string& program) {
    return {"/bin/bash", "-c",
            "for fd in $(seq " + std::to_string(first) + " " + std::to_string(last) +
                R"(); do eval "exec $fd</dev/null"; done; exec "$0" "$@")",
            program};
}

// The ways a server can find no room at all to set a peer aside.
enum class NoRoom { Limit, Inherited40, NoMemoryForTable, NoEpollInstance, ListenerStaysBlocking };

struct NoRoomCase {
    const char* name;
    NoRoom how;
    long maxOpenFiles;  // the server's descriptor limit; -1: as the test's
};

class WithoutRoom : public harness::IsolatedTest, public ::testing::WithParamInterface<NoRoomCase> {
protected:
    // Starts the server in the row's conditions; the pid of the server
    // process itself (under strace, strace's child).
    pid_t startServer() {
        harness::Launch how;
        how.maxOpenFiles = GetParam().maxOpenFiles;
        switch (GetParam().how) {
        case NoRoom::Limit:
            break;
        case NoRoom::Inherited40:
            how.argv = inheriting(3, 42, SERVER_PROGRAM);
            break;
        case NoRoom::NoMemoryForTable: {
            // Room for the server as it starts and a little to grow, but not
            // for a table of 16384 descriptors' places (256 KiB): the size is
            // learnt from a server started without the limit.
            Child& probe = launchProgram(SERVER_PROGRAM, how);
            EXPECT_EQ(harness::readLine(probe), harness::kListeningLine);
            const long kb = harness::addressSpaceKb(probe.pid);
            stop(probe);
            if (kb <= 0) ADD_FAILURE() << "cannot read the server's address space";
            how.argv = {"/usr/bin/prlimit", "--as=" + std::to_string((kb + 96) * 1024), SERVER_PROGRAM};
            break;
        }
        case NoRoom::NoEpollInstance:
            how.argv =
                harness::underLightStrace(SERVER_PROGRAM, {"trace=epoll_create1", "inject=epoll_create1:error=EMFILE"})
                    .argv;
            break;
        case NoRoom::ListenerStaysBlocking:
            // The listener cannot be made non-blocking, which set-aside peers
            // need.
            how.argv = harness::underLightStrace(SERVER_PROGRAM, {"trace=ioctl", "inject=ioctl:error=EBADF"}).argv;
            break;
        }
        const bool traced =
            GetParam().how == NoRoom::NoEpollInstance || GetParam().how == NoRoom::ListenerStaysBlocking;
        server_ = &launchProgram(SERVER_PROGRAM, how);
        EXPECT_EQ(harness::readLine(*server_), harness::kListeningLine);
        return traced ? harness::tracedProgram(server_->pid) : server_->pid;
    }

    Child* server_ = nullptr;
};

TEST_P(WithoutRoom, EveryPeerThatSendsInItsTimeGetsItsEcho) {
    SKIP_UNDER_LAUNCHER("the emulator's own descriptors and memory count against the program's limits");
#ifdef __SANITIZE_ADDRESS__
    // AddressSanitizer reserves far more address space than any such limit.
    if (GetParam().how == NoRoom::NoMemoryForTable) GTEST_SKIP() << "not under AddressSanitizer";
#endif
    const pid_t server = startServer();
    ASSERT_GT(server, 0);

    // A peer that sends only once the server waits for it: the server has
    // taken it, found nothing, and could not set it aside.
    tcp::UniqueFd late = harness::connectPeer();
    ASSERT_TRUE(harness::awaitCondition([&] { return harness::blockedIn(server, harness::kPoll); }))
        << "the server does not wait for the peer's request";
    ASSERT_TRUE(harness::sendBytes(late.get(), "late"));
    EXPECT_EQ(harness::receiveUntilClosed(late.get()), harness::zeroPadded("late"));
    harness::expectServed(*server_);

    // The project's own client, alone and six at a time.
    for (int round : {1, 6}) {
        std::vector<Child*> clients;
        clients.reserve(static_cast<std::size_t>(round));
        for (int i = 0; i < round; ++i) clients.push_back(&launchProgram(CLIENT_PROGRAM, {}));
        for (Child* client : clients) {
            EXPECT_EQ(harness::readRest(*client), harness::clientOutput()) << round << " at a time";
            expectExitStatus(*client, 0);
        }
        harness::expectServed(*server_, round);
    }
    EXPECT_TRUE(harness::running(*server_));
}

INSTANTIATE_TEST_SUITE_P(Limits, WithoutRoom,
                         ::testing::Values(NoRoomCase{"HardDescriptorLimit16", NoRoom::Limit, 16},
                                           NoRoomCase{"FortyInheritedUnder45", NoRoom::Inherited40, 45},
                                           NoRoomCase{"FortyInheritedUnder46", NoRoom::Inherited40, 46},
                                           NoRoomCase{"NoMemoryForTheTable", NoRoom::NoMemoryForTable, 16384},
                                           NoRoomCase{"NoEpollInstance", NoRoom::NoEpollInstance, -1},
                                           NoRoomCase{"ListenerStaysBlocking", NoRoom::ListenerStaysBlocking, -1}),
                         harness::CaseName());

// Silent peers under a descriptor limit: whether the first of them is
// answered at once (with zero bytes, to make room) or keeps its time.
struct LimitCase {
    const char* name;
    const char* nofile;  // soft:hard, as prlimit takes it
    bool raiseFails;     // the raise of the soft limit to the hard one fails
    int inherited;       // descriptors left open above the listener's, from 4 on
    bool withoutProc;    // started where no /proc is mounted
    int peers;
    int answeredEarly;   // the first peers, answered at once to make room
    long heldOnceTaken;  // the server's descriptors once it has taken them all
    int openAt = 0;      // when not 0, a descriptor open at this number from before the limit took
};

class DescriptorLimit : public harness::IsolatedTest, public ::testing::WithParamInterface<LimitCase> {};

// The 1-based number of the prlimit64 call by which the server raises its
// descriptor limit, learnt from a traced run.
int raiseCallNumber(Child& probe, const std::string& trace) {
    EXPECT_EQ(harness::readLine(probe), harness::kListeningLine);
    stop(probe);
    std::ifstream file(trace);
    int number = 0;
    for (std::string line; std::getline(file, line);) {
        if (line.rfind("prlimit64(", 0) != 0) continue;
        ++number;
        if (line.find("RLIMIT_NOFILE, {") != std::string::npos) return number;
    }
    ADD_FAILURE() << "the server never raised its descriptor limit";
    return 0;
}

TEST_P(DescriptorLimit, DecidesWhetherTheLongestSilentMakesRoom) {
    SKIP_UNDER_LAUNCHER("the emulator's own descriptors and memory count against the program's limits");
    const LimitCase& row = GetParam();
    harness::Launch how;
    if (row.raiseFails) {
        const std::string& trace = traceFile();
        harness::Launch probing = harness::underStrace(SERVER_PROGRAM, {"trace=prlimit64"}, trace);
        probing.argv.insert(probing.argv.begin(), {"/usr/bin/prlimit", std::string("--nofile=") + row.nofile});
        const int call = raiseCallNumber(launchProgram(SERVER_PROGRAM, probing), trace);
        how = harness::underStrace(
            SERVER_PROGRAM, {"trace=prlimit64,accept4", "inject=prlimit64:error=EPERM:when=" + std::to_string(call)},
            trace);
    } else {
        how.argv = {SERVER_PROGRAM};
    }
    if (row.inherited > 0) {
        // The listener then takes descriptor 3, below them.
        std::vector<std::string> bash = inheriting(4, 3 + row.inherited, how.argv.front());
        bash.insert(bash.end(), how.argv.begin() + 1, how.argv.end());
        how.argv = bash;
    }
    how.argv.insert(how.argv.begin(), {"/usr/bin/prlimit", std::string("--nofile=") + row.nofile});
    if (row.openAt > 0) {
        std::vector<std::string> bash = inheriting(row.openAt, row.openAt, how.argv.front());
        bash.insert(bash.end(), how.argv.begin() + 1, how.argv.end());
        how.argv = bash;
    }
    // Then the descriptors are counted by asking about each number.
    if (row.withoutProc && !namespaced_) GTEST_SKIP() << "needs a mount namespace";
    how.withoutProc = row.withoutProc;
    Child& server = launchProgram(SERVER_PROGRAM, how);
    ASSERT_EQ(harness::readLine(server), harness::kListeningLine);

    std::vector<tcp::UniqueFd> silent;
    std::vector<Clock::time_point> connected;
    for (int i = 0; i < row.peers; ++i) {
        silent.push_back(harness::connectPeer());
        ASSERT_TRUE(silent.back()) << "silent peer " << i;
        connected.push_back(Clock::now());
    }
    if (row.answeredEarly > 0) {
        for (int i = 0; i < row.answeredEarly; ++i) {
            EXPECT_EQ(harness::receiveUntilClosed(silent[static_cast<std::size_t>(i)].get(), 2'000),
                      harness::zeroPadded(""));
        }
        EXPECT_LT(Clock::now() - connected.back(), milliseconds(2'000));
    } else {
        // Once the server has taken them all, or all it can, the first
        // keeps waiting.
        ASSERT_TRUE(harness::awaitCondition([&] { return harness::openDescriptors(server.pid) == row.heldOnceTaken; }));
        pollfd entry{silent.front().get(), POLLIN, 0};
        EXPECT_EQ(poll(&entry, 1, 1'000), 0) << "the first silent peer was answered early";
    }
    // The others get their zero bytes when their time runs out: set aside,
    // or, without room, served as a sequential server serves them, each
    // with the time it has left.
    for (auto i = static_cast<std::size_t>(row.answeredEarly); i < silent.size(); ++i) {
        EXPECT_EQ(harness::receiveUntilClosed(silent[i].get(), 12'000), harness::zeroPadded("")) << "silent peer " << i;
        EXPECT_GE(Clock::now() - connected[i], milliseconds(9'900)) << "silent peer " << i;
        EXPECT_LE(Clock::now() - connected[i], milliseconds(10'500)) << "silent peer " << i;
    }
    // And the server goes on serving.
    tcp::UniqueFd talker = harness::connectPeer();
    ASSERT_TRUE(harness::sendBytes(talker.get(), "after them"));
    EXPECT_EQ(harness::receiveUntilClosed(talker.get(), 2'000), harness::zeroPadded("after them"));
    EXPECT_TRUE(harness::running(server));
    if (row.raiseFails) {
        stop(server);
        // The table was sized by the limit that held: the longest silent
        // made room before accepting ever ran out of descriptors.
        EXPECT_NE(traceText().find("= -1 EPERM (Operation not permitted) (INJECTED)"), std::string::npos)
            << traceText();
        EXPECT_EQ(traceText().find("EMFILE"), std::string::npos) << traceText();
    }
}

INSTANTIATE_TEST_SUITE_P(
    SoftHard, DescriptorLimit,
    ::testing::Values(LimitCase{"AsManyAsTheRoomHolds", "64:64", false, 0, false, 48, 0, 4 + 1 + 48},
                      LimitCase{"OneMoreThanTheRoomHolds", "64:64", false, 0, false, 49, 1, 0},
                      LimitCase{"NoRoomAtAll", "16:16", false, 0, false, 1, 0, 4 + 1},
                      LimitCase{"FortyInheritedAboveTheListener", "46:46", false, 40, false, 3, 0, 4 + 40 + 1},
                      LimitCase{"FortyInheritedWithoutProc", "46:46", false, 40, true, 3, 0, 4 + 40 + 1},
                      LimitCase{"RaiseFails", "64:4096", true, 0, false, 55, 7, 0},
                      // Above the table, so not in the room's count.
                      LimitCase{"OneOpenAtTheLimitsNumber", "64:64", false, 0, false, 48, 0, 4 + 1 + 48 + 1, 64}),
    harness::CaseName());

// The smallest descriptor limits, below the three standard descriptors:
// each program still gives its error line.
struct SmallestLimitCase {
    const char* name;
    const char* program;
    long maxOpenFiles;
    const char* line;
};

class SmallestLimit : public harness::IsolatedTest, public ::testing::WithParamInterface<SmallestLimitCase> {};

TEST_P(SmallestLimit, GivesTheProgramsErrorLineAndStatus1) {
    SKIP_UNDER_LAUNCHER("the emulator needs descriptors of its own");
#ifdef __SANITIZE_ADDRESS__
    // Linked dynamically, the programs cannot even load the sanitizers'
    // run-time without a descriptor.
    GTEST_SKIP() << "the sanitizer build's programs need descriptors to load";
#endif
    harness::Launch how;
    how.maxOpenFiles = GetParam().maxOpenFiles;
    Child& program = launchProgram(GetParam().program, how);
    EXPECT_EQ(harness::readRest(program), std::string(GetParam().line) + "\n");
    expectExitStatus(program, 1);
}

constexpr const char* kListenLine = "listen tcp 127.0.0.1:12000: socket: too many open files";
constexpr const char* kDialLine = "dial tcp 127.0.0.1:12000: socket: too many open files";

INSTANTIATE_TEST_SUITE_P(NoFile, SmallestLimit,
                         ::testing::Values(SmallestLimitCase{"Server0", SERVER_PROGRAM, 0, kListenLine},
                                           SmallestLimitCase{"Server1", SERVER_PROGRAM, 1, kListenLine},
                                           SmallestLimitCase{"Server2", SERVER_PROGRAM, 2, kListenLine},
                                           SmallestLimitCase{"Server3", SERVER_PROGRAM, 3, kListenLine},
                                           SmallestLimitCase{"Client0", CLIENT_PROGRAM, 0, kDialLine},
                                           SmallestLimitCase{"Client1", CLIENT_PROGRAM, 1, kDialLine},
                                           SmallestLimitCase{"Client2", CLIENT_PROGRAM, 2, kDialLine},
                                           SmallestLimitCase{"Client3", CLIENT_PROGRAM, 3, kDialLine}),
                         harness::CaseName());

class MassExpiry : public harness::IsolatedTest {};

TEST_F(MassExpiry, IsServedInBatchesBetweenWaits) {
    SKIP_UNDER_LAUNCHER("strace cannot trace through the emulator");
    constexpr int kSilent = 1000;
    // The test itself holds a descriptor per silent peer.
    rlimit own{};
    getrlimit(RLIMIT_NOFILE, &own);
    if (own.rlim_max < kSilent + 100) GTEST_SKIP() << "needs " << kSilent + 100 << " descriptors";
    own.rlim_cur = own.rlim_max;
    setrlimit(RLIMIT_NOFILE, &own);

    harness::Launch how =
        harness::underLightStrace(SERVER_PROGRAM, {"trace=" + harness::kEpollWait.names() + ",sendto"}, traceFile());
    Child& server = launchProgram(SERVER_PROGRAM, how);
    ASSERT_EQ(harness::readLine(server), harness::kListeningLine);
    const pid_t program = harness::tracedProgram(server.pid);
    // Room in the pipe for all its lines, so that it never waits on it.
    ASSERT_GE(fcntl(server.out.get(), F_SETPIPE_SZ, 1 << 18), 1 << 18);

    std::vector<tcp::UniqueFd> silent;
    for (int i = 0; i < kSilent; ++i) {
        silent.push_back(harness::connectPeer());
        ASSERT_TRUE(silent.back()) << "silent peer " << i;
    }
    const auto lastConnected = Clock::now();
    // All set aside: the standard three, the listener, the epoll instance
    // and the peers. Then held past their time, so that every one of them
    // is due at the same moment.
    ASSERT_TRUE(harness::awaitCondition([&] { return harness::openDescriptors(program) == 5 + kSilent; }));
    ASSERT_NO_FATAL_FAILURE(harness::stopProcess(program));
    ASSERT_TRUE(harness::awaitCondition([&] { return Clock::now() - lastConnected > milliseconds(10'200); }, 12'000));
    ASSERT_EQ(kill(program, SIGCONT), 0);
    // A talker arriving as they all fall due is still served.
    tcp::UniqueFd talker = harness::connectPeer();
    ASSERT_TRUE(harness::sendBytes(talker.get(), "talker"));
    EXPECT_EQ(harness::receiveUntilClosed(talker.get(), 2'000), harness::zeroPadded("talker"));
    for (std::size_t i = 0; i < silent.size(); ++i) {
        EXPECT_EQ(harness::receiveUntilClosed(silent[i].get()), harness::zeroPadded("")) << "silent peer " << i;
    }
    stop(server);

    // The zero-byte replies sent between two waits.
    const std::vector<int> replies = harness::countsBetweenWaits(traceText(), [](std::string_view line) {
        return line.starts_with("sendto(") && line.find(R"("\0\0\0)") != std::string_view::npos;
    });
    EXPECT_EQ(*std::max_element(replies.begin(), replies.end()), 256) << "expiries between two waits";
}

// A peer's time, set aside or, without room, waited for in its read.
struct PeerTimeCase {
    const char* name;
    long maxOpenFiles;
};

class PeerTime : public harness::IsolatedTest, public ::testing::WithParamInterface<PeerTimeCase> {};

TEST_P(PeerTime, IsCountedFromTheConnectNotFromWhenTheServerTakesIt) {
    SKIP_UNDER_LAUNCHER("the emulator's own descriptors and memory count against the program's limits");
    harness::Launch how;
    how.maxOpenFiles = GetParam().maxOpenFiles;
    Child& server = launchProgram(SERVER_PROGRAM, how);
    ASSERT_EQ(harness::readLine(server), harness::kListeningLine);
    // Held while the peer connects and for 3 s after: it waits in the
    // kernel's queue meanwhile, and its time runs all along.
    harness::suspend(server);
    tcp::UniqueFd silent = harness::connectPeer();
    const auto connected = Clock::now();
    ASSERT_TRUE(harness::awaitCondition([&] { return Clock::now() - connected > milliseconds(3'000); }, 4'000));
    harness::resume(server);
    EXPECT_EQ(harness::receiveUntilClosed(silent.get(), 12'000), harness::zeroPadded(""));
    EXPECT_GE(Clock::now() - connected, milliseconds(9'900));
    EXPECT_LE(Clock::now() - connected, milliseconds(10'500));
}

INSTANTIATE_TEST_SUITE_P(Room, PeerTime,
                         ::testing::Values(PeerTimeCase{"SetAside", -1}, PeerTimeCase{"WithoutRoom", 16}),
                         harness::CaseName());

// The test's own memory cgroup, found as the server finds its own.
std::optional<tcp::MemoryCgroup> ownMemoryCgroup() {
    tcp::MemoryCgroup group{};
    if (!tcp::findMemoryCgroup("/", group)) return std::nullopt;
    return group;
}

// How the server is shown the cgroup D that the test makes: at its full
// path, or as a container's runtime shows it, with D the visible root of the
// memory hierarchy.
enum class View { FullPath, BindMounted, CgroupNamespace };

struct MemoryLimitCase {
    const char* name;
    View view;
    bool serverInChild;  // the server in D/server, else in D
    bool limitOnChild;   // the limit on D/server, else on D
    long limitMb;
    int silent;   // silent peers, with a talker after each thousand
    int cacheMb;  // when not 0, a file this big written from the server's cgroup just before it starts
};

class MemoryLimit : public harness::IsolatedTest, public ::testing::WithParamInterface<MemoryLimitCase> {
protected:
    void TearDown() override {
        IsolatedTest::TearDown();
        if (!cacheFile_.empty()) unlink(cacheFile_.c_str());
        for (auto dir = made_.rbegin(); dir != made_.rend(); ++dir) {
            EXPECT_EQ(rmdir(dir->c_str()), 0) << *dir << ": " << std::strerror(errno);
        }
    }

    // Fills the page cache of the cgroup whose cgroup.procs is given: a
    // file of mb MiB written from inside it, kept until the test ends.
    void fillPageCache(const std::string& procs, int mb) {
        std::string path = "/var/tmp/tcp-echo-cache-XXXXXX";
        const int fd = mkstemp(path.data());
        ASSERT_GE(fd, 0) << std::strerror(errno);
        close(fd);
        cacheFile_ = path;
        struct statfs where {};
        ASSERT_EQ(statfs(path.c_str(), &where), 0);
        // A tmpfs's pages are shared memory, not page cache.
        if (where.f_type == TMPFS_MAGIC) GTEST_SKIP() << "/var/tmp is a tmpfs";
        harness::Launch how;
        how.argv = {"/bin/dd", "if=/dev/zero", "of=" + path, "bs=1M", "count=" + std::to_string(mb), "status=none"};
        how.cgroupProcs = procs;
        Child& dd = launchProgram("/bin/dd", how);
        const std::optional<int> status = harness::waitExit(dd, 60'000);
        ASSERT_TRUE(status.has_value()) << "dd did not end";
        ASSERT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << harness::describeStatus(*status);
    }

    std::vector<std::string> made_;  // the cgroups made, outermost first
    std::string cacheFile_;
};

// Every silent peer, as it gets its zero bytes, was given at least 9.9 s
// from its connect; how many were not.
int answeredEarly(const std::vector<tcp::UniqueFd>& silent, const std::vector<Clock::time_point>& connected) {
    std::vector<pollfd> entries;
    entries.reserve(silent.size());
    for (const tcp::UniqueFd& peer : silent) entries.push_back({peer.get(), POLLIN, 0});
    const auto deadline = connected.back() + milliseconds(12'000);
    int early = 0;
    for (std::size_t left = entries.size(); left > 0 && Clock::now() < deadline;) {
        const auto wait = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
        if (poll(entries.data(), entries.size(), static_cast<int>(wait)) <= 0) continue;
        const auto now = Clock::now();
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (entries[i].fd < 0 || entries[i].revents == 0) continue;
            if (now - connected[i] < milliseconds(9'900)) ++early;
            EXPECT_EQ(harness::receiveUntilClosed(entries[i].fd, 2'000), harness::zeroPadded(""))
                << "silent peer " << i;
            entries[i].fd = -1;
            --left;
        }
    }
    for (const pollfd& entry : entries) EXPECT_LT(entry.fd, 0) << "a silent peer was never answered";
    return early;
}

TEST_P(MemoryLimit, KeepsTheServerAliveAndEveryPeerAnswered) {
    SKIP_UNDER_LAUNCHER("the emulator's own memory counts against the cgroup's limit");
    const MemoryLimitCase& row = GetParam();
    const long limitBytes = row.limitMb << 20;
    rlimit own{};
    getrlimit(RLIMIT_NOFILE, &own);
    if (own.rlim_max < static_cast<rlim_t>(row.silent) + 200) {
        GTEST_SKIP() << "needs " << row.silent + 200 << " descriptors";
    }
    own.rlim_cur = own.rlim_max;
    setrlimit(RLIMIT_NOFILE, &own);
    const std::optional<tcp::MemoryCgroup> parent = ownMemoryCgroup();
    if (!parent) GTEST_SKIP() << "no memory cgroup of this process's is visible";
    const bool v1 = std::string(parent->limitFile) == "memory.limit_in_bytes";
    if (row.view != View::FullPath && !v1) GTEST_SKIP() << "the container views are made for cgroup v1";
    const std::string dir = std::string(parent->dir) + "/tcp-echo-test-" + std::to_string(getpid());
    if (mkdir(dir.c_str(), 0755) != 0) {
        GTEST_SKIP() << "cannot make a memory cgroup in " << parent->dir << ": " << std::strerror(errno);
    }
    made_.push_back(dir);
    const std::string child = dir + "/server";
    if (row.serverInChild || row.limitOnChild) {
        ASSERT_EQ(mkdir(child.c_str(), 0755), 0) << child << ": " << std::strerror(errno);
        made_.push_back(child);
    }
    const std::string limitFile = (row.limitOnChild ? child : dir) + "/" + parent->limitFile;
    std::ofstream(limitFile) << limitBytes << "\n";
    long limit = 0;
    std::ifstream(limitFile) >> limit;
    ASSERT_EQ(limit, limitBytes) << "the limit did not take";

    // Ports enough for the crowd's connects to find one at once: past half
    // the default range they are searched for.
    if (namespaced_) std::ofstream("/proc/sys/net/ipv4/ip_local_port_range") << "1024 65535\n";

    harness::Launch how;
    how.cgroupProcs = (row.serverInChild ? child : dir) + "/cgroup.procs";
    if (row.cacheMb > 0) {
        ASSERT_NO_FATAL_FAILURE(fillPageCache(how.cgroupProcs, row.cacheMb));
        if (IsSkipped()) return;
    }
    if (row.view != View::FullPath) how.shownCgroupRoot = dir;
    how.cgroupNamespace = row.view == View::CgroupNamespace;
    Child& server = launchProgram(SERVER_PROGRAM, how);
    ASSERT_EQ(harness::readLine(server), harness::kListeningLine);
    // Its lines are read as they come, so that it never waits on them;
    // the reader ends once the server is stopped, on every way out.
    std::thread reader([&] { harness::readRest(server, 60'000); });
    struct Ending {
        Child& server;
        std::thread& reader;
        ~Ending() {
            stop(server);
            reader.join();
        }
    } ending{server, reader};

    // The crowd, with a talker after each thousand silent peers.
    std::vector<tcp::UniqueFd> silent;
    std::vector<Clock::time_point> connected;
    int talkers = 0;
    for (int i = 0; i < row.silent; ++i) {
        silent.push_back(harness::connectPeer());
        connected.push_back(Clock::now());
        ASSERT_TRUE(silent.back()) << "silent peer " << i;
        if ((i + 1) % 1000 != 0) continue;
        tcp::UniqueFd talker = harness::connectPeer();
        const std::string request = "talker " + std::to_string(++talkers);
        ASSERT_TRUE(harness::sendBytes(talker.get(), request));
        ASSERT_TRUE(harness::receiveUntilClosed(talker.get(), 2'000) == harness::zeroPadded(request))
            << "no echo for the talker after " << i + 1 << " silent peers";
    }
    if (row.cacheMb > 0) {
        // The cache is reclaimed on demand: it leaves room for them all.
        EXPECT_EQ(answeredEarly(silent, connected), 0) << "of " << row.silent << " silent peers";
    } else {
        // Every one of them gets its zero bytes: early, to make room, or
        // when its time runs out.
        int unanswered = 0;
        for (const tcp::UniqueFd& peer : silent) {
            if (harness::receiveUntilClosed(peer.get(), 12'000) != harness::zeroPadded("")) ++unanswered;
        }
        EXPECT_EQ(unanswered, 0) << "of " << row.silent << " silent peers";
    }
    EXPECT_TRUE(harness::running(server)) << harness::describeStatus(server.status);
}

INSTANTIATE_TEST_SUITE_P(
    Where, MemoryLimit,
    ::testing::Values(MemoryLimitCase{"OnItsOwnCgroup", View::FullPath, false, false, 16, 19'000, 0},
                      MemoryLimitCase{"OnItsParent", View::FullPath, true, false, 16, 19'000, 0},
                      MemoryLimitCase{"BindMounted", View::BindMounted, false, false, 16, 19'000, 0},
                      MemoryLimitCase{"InACgroupNamespace", View::CgroupNamespace, true, true, 16, 19'000, 0},
                      MemoryLimitCase{"OnTheNamespacesRoot", View::CgroupNamespace, false, false, 16, 19'000, 0},
                      MemoryLimitCase{"PageCacheFilledBeforeStart", View::FullPath, false, false, 64, 3'000, 200}),
    harness::CaseName());

}  // namespace
