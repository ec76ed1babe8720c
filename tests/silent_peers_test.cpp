// When the server takes a connection, and peers that connect and say
// nothing, alone and in crowds, under the kernel settings that matter: they
// must never hold up peers that talk, and each is still answered, about ten
// seconds after it connected.

#include "harness.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <numeric>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using harness::Child;
using harness::kHandledLine;
using harness::kHandlingLine;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Far below the 10 s that a peer holding the server would cost, and far
// above what an exchange takes on a loaded machine.
constexpr auto kPrompt = seconds(2);

// A silent peer is answered this long after it was taken, and within the
// bound after it connected. The lower bound allows for the server taking it
// a moment before the peer's own connect returns.
constexpr auto kPeerLimit = milliseconds(9'900);
constexpr auto kAnsweredWithin = seconds(12);

long long msBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration_cast<milliseconds>(to - from).count();
}

// prefix followed by n in decimal.
std::string numbered(const std::string& prefix, std::size_t n) {
    std::string text = prefix;
    text += std::to_string(n);
    return text;
}

// count peers, each connected and having sent prefix and its number.
std::vector<tcp::UniqueFd> sendingPeers(int count, const std::string& prefix) {
    std::vector<tcp::UniqueFd> peers;
    for (int i = 0; i < count; ++i) {
        peers.push_back(harness::connectPeer());
        EXPECT_TRUE(harness::sendBytes(peers.back().get(), numbered(prefix, static_cast<std::size_t>(i))));
    }
    return peers;
}

// Expects each peer to get its echo: prefix and its number, zero-padded.
void expectEchoes(const std::vector<tcp::UniqueFd>& peers, const std::string& prefix) {
    for (std::size_t i = 0; i < peers.size(); ++i) {
        EXPECT_EQ(harness::receiveUntilClosed(peers[i].get()), harness::zeroPadded(numbered(prefix, i)));
    }
}

// Waits until process pid holds count descriptors and sits in call,
// waiting; false on time-out.
bool awaitWaitingIn(pid_t pid, long count, const harness::Syscall& call) {
    return harness::awaitCondition(
        [&] { return harness::blockedIn(pid, call) && harness::openDescriptors(pid) == count; });
}

// How many connections the server took (accept calls that succeeded) in
// each stretch of its trace between two waits for events.
std::vector<int> takenBetweenWaits(const std::string& trace) {
    return harness::countsBetweenWaits(trace, [](std::string_view line) {
        const std::size_t result = line.rfind(" = ");
        const bool succeeded = result != std::string_view::npos && std::isdigit(line[result + 3]) != 0;
        return harness::kAccept.matches(line) && succeeded;
    });
}

class SilentPeers : public harness::IsolatedTest {
protected:
    void startServer(harness::Launch how = {}) {
        server_ = &launchProgram(SERVER_PROGRAM, std::move(how));
        ASSERT_EQ(harness::readLine(*server_), harness::kListeningLine);
    }

    // The start of a long wake-up: the server's output one page of pipe, read
    // only every kDrainEvery by the test, so that each time the server fills
    // it, it waits; and a silent peer set aside before the rest, with when it
    // connected.
    static constexpr auto kDrainEvery = milliseconds(400);
    void setAsideBehindASlowOutput(tcp::UniqueFd& peer, Clock::time_point& connected) {
        ASSERT_GE(fcntl(server_->out.get(), F_SETPIPE_SZ, 4096), 4096);
        peer = harness::connectPeer();
        connected = Clock::now();
        ASSERT_TRUE(awaitWaitingIn(server_->pid, 6, harness::kEpollWait)) << "not set aside";
    }

    // What the server has written by now, read without waiting.
    std::string drainOutput() {
        std::string drained;
        char chunk[4096];
        for (pollfd out{server_->out.get(), POLLIN, 0}; poll(&out, 1, 0) == 1;) {
            const ssize_t got = read(server_->out.get(), chunk, sizeof chunk);
            EXPECT_GT(got, 0);
            if (got <= 0) break;
            drained.append(chunk, static_cast<std::size_t>(got));
        }
        return drained;
    }

    // Reads the server's lines, checking that they come in pairs, one pair
    // per connection served, and counts the pairs: those already there, and
    // more as they come until atLeast connections have been served.
    void countServed(int atLeast = 0) {
        for (;;) {
            const int timeoutMs = served_ < atLeast ? harness::kPromptMs : 0;
            const auto line = harness::readLine(*server_, timeoutMs);
            if (!line) return;
            EXPECT_EQ(*line, pendingPair_ ? kHandledLine : kHandlingLine);
            if (pendingPair_) ++served_;
            pendingPair_ = !pendingPair_;
        }
    }

    // Expects the two lines of exactly one more connection served.
    void expectOneServed() {
        ASSERT_FALSE(pendingPair_);
        harness::expectServed(*server_);
        ++served_;
    }

    // Expects the server to print nothing for timeoutMs: the wait is the
    // point, a stretch in which no peer may be served.
    void expectNothingServedFor(int timeoutMs) {
        EXPECT_EQ(harness::readLine(*server_, timeoutMs), std::nullopt) << "a peer was served too early";
    }

    // Makes one exchange with each of count talking peers at once, checks
    // each reply, and that they came promptly.
    void talk(int count, Clock::time_point since) {
        std::vector<tcp::UniqueFd> peers;
        const auto sent = Clock::now();
        for (int i = 0; i < count; ++i) {
            peers.push_back(harness::connectPeer());
            ASSERT_TRUE(harness::sendBytes(peers.back().get(), "talker " + std::to_string(talkers_ + i)));
        }
        for (int i = 0; i < count; ++i) {
            ASSERT_EQ(harness::receiveUntilClosed(peers[static_cast<std::size_t>(i)].get()),
                      harness::zeroPadded("talker " + std::to_string(talkers_ + i)));
        }
        EXPECT_LT(Clock::now() - sent, kPrompt) << "talkers waited " << msBetween(sent, Clock::now()) << " ms, "
                                                << msBetween(since, sent) << " ms after the silent peers connected";
        talkers_ += count;
    }

    Child* server_ = nullptr;
    int served_ = 0;
    int talkers_ = 0;
    bool pendingPair_ = false;
};

// A crowd of silent peers under one kernel setting or process limit.
struct CrowdCase {
    const char* name;
    const char* somaxconn;   // written to the namespace's sysctl, unless null
    const char* syncookies;  // likewise net.ipv4.tcp_syncookies
    long maxOpenFiles;       // the server's descriptor limit, unless -1
    int silent;
};

class Crowd : public SilentPeers, public ::testing::WithParamInterface<CrowdCase> {};

TEST_P(Crowd, NeverDelaysTalkingPeersAndEachSilentPeerIsAnswered) {
    const CrowdCase& row = GetParam();
    const bool sysctls = row.somaxconn != nullptr || row.syncookies != nullptr;
    if (sysctls && !namespaced_) GTEST_SKIP() << "needs a network namespace";
    if (row.somaxconn != nullptr) std::ofstream("/proc/sys/net/core/somaxconn") << row.somaxconn << "\n";
    if (row.syncookies != nullptr) std::ofstream("/proc/sys/net/ipv4/tcp_syncookies") << row.syncookies << "\n";
    // Where set-aside peers reach the descriptor limit, every accept is
    // watched: none may fail for lack of a descriptor.
    const bool limited = row.maxOpenFiles >= 0;
    if (limited) SKIP_UNDER_LAUNCHER("strace cannot trace through the emulator");
    harness::Launch how =
        limited ? harness::underLightStrace(SERVER_PROGRAM, {"trace=accept4"}, traceFile()) : harness::Launch{};
    how.maxOpenFiles = row.maxOpenFiles;
    ASSERT_NO_FATAL_FAILURE(startServer(how));
    const long descriptors = harness::openDescriptors(server_->pid);

    // The crowd, with a few peers that end their side having sent nothing
    // and a few that reset without sending: those are served at once.
    std::vector<tcp::UniqueFd> silent;
    std::vector<Clock::time_point> connected;
    for (int i = 0; i < row.silent; ++i) {
        silent.push_back(harness::connectPeer());
        ASSERT_TRUE(silent.back()) << "silent peer " << i;
        connected.push_back(Clock::now());
    }
    constexpr int kEnding = 5;
    std::vector<tcp::UniqueFd> halfClosed;
    for (int i = 0; i < kEnding; ++i) {
        halfClosed.push_back(harness::connectPeer());
        shutdown(halfClosed.back().get(), SHUT_WR);
        harness::resetAndClose(harness::connectPeer());
    }
    const auto opened = Clock::now();
    for (tcp::UniqueFd& peer : halfClosed) {
        EXPECT_EQ(harness::receiveUntilClosed(peer.get(), 2'000), harness::zeroPadded(""));
    }

    // Talking peers, three at a time, through and past the moment the
    // silent peers' time runs out, until every silent peer is answered.
    // When each silent peer's reply (or end) arrives, watched as it happens
    // rather than between the talkers' exchanges.
    std::vector<Clock::time_point> answeredAt(silent.size());
    std::atomic<std::size_t> answeredCount{0};
    std::atomic<bool> stopWatching{false};
    std::thread watcher([&] {
        std::vector<pollfd> waiting;
        waiting.reserve(silent.size());
        for (const tcp::UniqueFd& peer : silent) waiting.push_back({peer.get(), POLLIN, 0});
        while (answeredCount < silent.size() && !stopWatching) {
            if (poll(waiting.data(), waiting.size(), 100) < 0) break;
            const auto now = Clock::now();
            for (std::size_t i = 0; i < waiting.size(); ++i) {
                if (waiting[i].revents == 0) continue;
                answeredAt[i] = now;
                waiting[i].fd = -1;  // poll passes over it from now on
                ++answeredCount;
            }
        }
    });
    while (answeredCount < silent.size() && Clock::now() - opened < seconds(20)) {
        talk(3, opened);
        // The server's lines for them are the pace, rather than a flood.
        countServed(served_ + 3);
    }
    stopWatching = true;
    watcher.join();
    EXPECT_EQ(answeredCount, silent.size()) << "silent peers still unanswered";

    std::vector<Clock::duration> waited(silent.size());
    for (std::size_t i = 0; i < silent.size(); ++i) {
        if (answeredAt[i] == Clock::time_point()) continue;
        waited[i] = answeredAt[i] - connected[i];
        EXPECT_EQ(harness::receiveUntilClosed(silent[i].get()), harness::zeroPadded("")) << "silent peer " << i;
        EXPECT_LE(waited[i], kAnsweredWithin)
            << "silent peer " << i << " waited " << msBetween(connected[i], answeredAt[i]) << " ms";
        // Below the limit each has its full time.
        if (!limited) {
            EXPECT_GE(waited[i], kPeerLimit) << "silent peer " << i << " answered early";
        }
    }
    if (limited && answeredCount == silent.size()) {
        // At the limit the longest silent make room: the first to connect
        // is answered early, the last has its full time.
        EXPECT_LT(waited.front(), kPeerLimit);
        EXPECT_GE(waited.back(), kPeerLimit);
    }
    ASSERT_NO_FATAL_FAILURE(talk(3, opened));

    silent.clear();
    halfClosed.clear();
    const int expected = talkers_ + row.silent + 2 * kEnding;
    countServed(expected);
    EXPECT_EQ(served_, expected);
    EXPECT_TRUE(harness::running(*server_));
    if (limited) {
        stop(*server_);
        EXPECT_EQ(traceText().find("EMFILE"), std::string::npos) << "accept ran out of descriptors";
        EXPECT_EQ(traceText().find("ENFILE"), std::string::npos) << "accept ran out of descriptors";
    } else {
        // All it holds now is what it held before, and the epoll instance
        // it made for the first peer it set aside.
        EXPECT_EQ(harness::openDescriptors(server_->pid), descriptors + 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Settings, Crowd,
                         ::testing::Values(CrowdCase{"PastTheBacklog", "64", nullptr, -1, 200},
                                           CrowdCase{"SynCookiesAlways", nullptr, "2", -1, 200},
                                           CrowdCase{"NoSynCookies", "64", "0", -1, 200},
                                           CrowdCase{"DescriptorLimit", nullptr, nullptr, 64, 300}),
                         harness::CaseName());

TEST_F(SilentPeers, EachHasItsOwnTimeAndASlowPeerStillGetsItsEcho) {
    ASSERT_NO_FATAL_FAILURE(startServer());
    tcp::UniqueFd first = harness::connectPeer();
    const auto firstConnected = Clock::now();
    tcp::UniqueFd slow = harness::connectPeer();
    // Nobody is served while they say nothing.
    expectNothingServedFor(5'000);
    tcp::UniqueFd second = harness::connectPeer();
    const auto secondConnected = Clock::now();
    expectNothingServedFor(4'000);

    // A peer that sends after 9 s still gets its echo, at once.
    ASSERT_TRUE(harness::sendBytes(slow.get(), "slow"));
    EXPECT_EQ(harness::receiveUntilClosed(slow.get(), 2'000), harness::zeroPadded("slow"));
    ASSERT_NO_FATAL_FAILURE(expectOneServed());

    // Each silent peer gets its zero block when its own time runs out: the
    // first about 10 s after it connected, the second 5 s after that.
    EXPECT_EQ(harness::receiveUntilClosed(first.get(), 5'000), harness::zeroPadded(""));
    EXPECT_GE(Clock::now() - firstConnected, kPeerLimit);
    EXPECT_LE(Clock::now() - firstConnected, kAnsweredWithin);
    ASSERT_NO_FATAL_FAILURE(expectOneServed());
    expectNothingServedFor(3'000);
    EXPECT_EQ(harness::receiveUntilClosed(second.get(), 5'000), harness::zeroPadded(""));
    EXPECT_GE(Clock::now() - secondConnected, kPeerLimit);
    EXPECT_LE(Clock::now() - secondConnected, kAnsweredWithin);
    ASSERT_NO_FATAL_FAILURE(expectOneServed());
}

// Whether a line of a trace is a call that returned, failed or not; a call
// cut short by a signal, or still waiting when the trace ended, did not.
bool completed(const std::string& line) {
    const std::size_t result = line.rfind(" = ");
    return line.find('(') != std::string::npos && result != std::string::npos && line.compare(result, 4, " = ?") != 0;
}

// The completed system calls after the first line that begins with from,
// counted by name.
std::map<std::string, int> callsAfter(const std::string& trace, const std::string& from) {
    std::map<std::string, int> calls;
    std::istringstream lines(trace.substr(trace.find(from)));
    std::string line;
    std::getline(lines, line);  // the line named by from
    while (std::getline(lines, line)) {
        if (completed(line)) ++calls[line.substr(0, line.find('('))];
    }
    return calls;
}

// The kinds of call that a plain sequential server makes for a connection:
// it accepts it, reads the request, sends the reply, prints its two lines
// and closes it, six calls in all.
const std::set<std::string> kPlainCalls = {"accept", "accept4", "recvfrom", "recvmsg", "read",
                                           "sendto", "sendmsg", "write",    "writev",  "close"};
constexpr int kPlainCallsPerConnection = 6;

TEST_F(SilentPeers, AConnectionWhoseRequestIsThereCostsWhatAPlainServerSpends) {
    SKIP_UNDER_LAUNCHER("strace cannot trace through the emulator");
    ASSERT_NO_FATAL_FAILURE(startServer(harness::underStrace(SERVER_PROGRAM, {"trace=all"}, traceFile())));
    const pid_t program = harness::tracedProgram(server_->pid);
    // Held while the peers connect and send, so that each request is there
    // when the server takes its connection.
    ASSERT_NO_FATAL_FAILURE(harness::stopProcess(program));
    // And, the same way, one that ends its side and one that resets, having
    // sent nothing: answerable at once too.
    constexpr int kSending = 18;
    constexpr int kPeers = kSending + 2;
    std::vector<tcp::UniqueFd> peers = sendingPeers(kSending, "peer ");
    tcp::UniqueFd ending = harness::connectPeer();
    ASSERT_EQ(shutdown(ending.get(), SHUT_WR), 0);
    harness::resetAndClose(harness::connectPeer());
    ASSERT_EQ(kill(program, SIGCONT), 0);
    expectEchoes(peers, "peer ");
    EXPECT_EQ(harness::receiveUntilClosed(ending.get()), harness::zeroPadded(""));
    countServed(kPeers);
    // Back in accept, with only the standard three and the listener open.
    ASSERT_TRUE(awaitWaitingIn(program, 4, harness::kAccept)) << traceText();
    stop(*server_);

    // After the listening line, each connection cost what a plain server
    // spends on it, and at most one call more, the setting of TCP_NODELAY:
    // no wait for events, nothing of epoll's, no change of the listener's
    // mode.
    // The listening line is the first status line, and the server is
    // confined by then: what follows is the accept loop alone.
    const std::map<std::string, int> calls = callsAfter(traceText(), "writev(1, [{iov_base=\"tcp");
    int total = 0;
    for (const auto& [name, count] : calls) {
        total += count;
        EXPECT_FALSE(harness::kAnyWait.matches(name + "(")) << name << " waited " << count << " times";
        EXPECT_FALSE(name.starts_with("epoll_")) << name << " was called " << count << " times";
        EXPECT_NE(name, "ioctl") << count << " times";
        EXPECT_TRUE(name == "setsockopt" || kPlainCalls.contains(name)) << name << " was called " << count << " times";
    }
    const auto countOf = [&](const std::string& name) { return calls.contains(name) ? calls.at(name) : 0; };
    EXPECT_EQ(countOf("accept4") + countOf("accept"), kPeers);
    EXPECT_EQ(countOf("close"), kPeers);
    // Each setsockopt a TCP_NODELAY (the listener's SO_REUSEADDR came before
    // the listen).
    std::istringstream lines(traceText());
    int noDelays = 0;
    for (std::string line; std::getline(lines, line);) {
        if (harness::setsNoDelay(line)) {
            ++noDelays;
        }
    }
    EXPECT_EQ(countOf("setsockopt"), noDelays);
    EXPECT_EQ(noDelays, kPeers);
    EXPECT_LE(total, (kPlainCallsPerConnection + 1) * kPeers) << traceText();
}

TEST_F(SilentPeers, AreServedInTheOrderTheyBecomeReadyAndNewPeersAllAtOnce) {
    SKIP_UNDER_LAUNCHER("strace cannot trace through the emulator");
    ASSERT_NO_FATAL_FAILURE(startServer(
        harness::underStrace(SERVER_PROGRAM, {"trace=accept4,sendto," + harness::kEpollWait.names()}, traceFile())));
    const pid_t program = harness::tracedProgram(server_->pid);
    std::vector<tcp::UniqueFd> silent(3);
    for (tcp::UniqueFd& peer : silent) peer = harness::connectPeer();
    // One more that stays silent throughout, so that peers are set aside
    // all along.
    tcp::UniqueFd holder = harness::connectPeer();
    // All four set aside, once the server has taken them and waits again:
    // it then holds the standard three, the listener, its epoll instance and
    // the four. While it is held, three send in the opposite order, and a
    // burst of new peers arrives with their requests.
    ASSERT_TRUE(awaitWaitingIn(program, 9, harness::kEpollWait)) << traceText();
    ASSERT_NO_FATAL_FAILURE(harness::stopProcess(program));
    for (std::size_t i = 3; i-- > 0;) ASSERT_TRUE(harness::sendBytes(silent[i].get(), numbered("s", i)));
    constexpr int kBurst = 20;
    std::vector<tcp::UniqueFd> burst = sendingPeers(kBurst, "n");
    ASSERT_EQ(kill(program, SIGCONT), 0);
    expectEchoes(silent, "s");
    expectEchoes(burst, "n");
    countServed(3 + kBurst);
    stop(*server_);

    // The replies in the order the server sent them, and how many
    // connections it took between two waits.
    std::istringstream lines(traceText());
    std::string order;
    for (std::string line; std::getline(lines, line);) {
        const std::size_t quote = line.find('"');
        if (line.starts_with("sendto(") && quote != std::string::npos) {
            order += line.substr(quote + 1, line.find('\\', quote) - quote - 1) + " ";
        }
    }
    std::string expected = "s2 s1 s0 ";
    for (std::size_t i = 0; i < kBurst; ++i) {
        expected += numbered("n", i);
        expected += ' ';
    }
    EXPECT_EQ(order, expected);
    const std::vector<int> taken = takenBetweenWaits(traceText());
    EXPECT_EQ(*std::max_element(taken.begin(), taken.end()), kBurst) << traceText();
}

// The soft and hard limits on open descriptors of process pid, as
// /proc/PID/limits gives them.
std::pair<std::string, std::string> descriptorLimits(pid_t pid) {
    std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
    std::string line;
    while (std::getline(limits, line)) {
        if (line.rfind("Max open files", 0) != 0) continue;
        std::istringstream fields(line.substr(std::string("Max open files").size()));
        std::pair<std::string, std::string> both;
        fields >> both.first >> both.second;
        return both;
    }
    return {};
}

TEST_F(SilentPeers, RaisesItsSoftDescriptorLimitToTheHardOne) {
    SKIP_UNDER_LAUNCHER("prlimit starts the program without the emulator, and /proc shows the emulator");
    // Started with a soft limit far below the hard one, which prlimit sets
    // before it runs the server in its own place.
    harness::Launch how;
    how.argv = {"/usr/bin/prlimit", "--nofile=64:4096", SERVER_PROGRAM};
    ASSERT_NO_FATAL_FAILURE(startServer(how));
    EXPECT_EQ(descriptorLimits(server_->pid), std::make_pair(std::string("4096"), std::string("4096")));
}

TEST_F(SilentPeers, ALoneOneIsAnsweredTenSecondsAfterItConnects) {
    ASSERT_NO_FATAL_FAILURE(startServer());
    tcp::UniqueFd peer = harness::connectPeer();
    const auto connected = Clock::now();
    EXPECT_EQ(harness::receiveUntilClosed(peer.get(), 12'000), harness::zeroPadded(""));
    const auto answered = Clock::now();
    EXPECT_GE(answered - connected, kPeerLimit) << msBetween(connected, answered) << " ms";
    EXPECT_LE(answered - connected, milliseconds(10'500)) << msBetween(connected, answered) << " ms";
    ASSERT_NO_FATAL_FAILURE(expectOneServed());
}

TEST_F(SilentPeers, KeepTheirTimeUnderAnInheritedTimerSlack) {
    // A launcher's slack of 500 ms would let each timed wait end that much
    // later; the server sets its own back to the default.
    harness::Launch how;
    how.timerSlackNs = 500'000'000;
    ASSERT_NO_FATAL_FAILURE(startServer(how));
    tcp::UniqueFd peer = harness::connectPeer();
    const auto connected = Clock::now();
    EXPECT_EQ(harness::receiveUntilClosed(peer.get(), 12'000), harness::zeroPadded(""));
    const auto answered = Clock::now();
    EXPECT_GE(answered - connected, milliseconds(9'950)) << msBetween(connected, answered) << " ms";
    EXPECT_LE(answered - connected, milliseconds(10'060)) << msBetween(connected, answered) << " ms";
    ASSERT_NO_FATAL_FAILURE(expectOneServed());
}

TEST_F(SilentPeers, KeepTheirTimeThroughALongWakeUp) {
    SKIP_UNDER_LAUNCHER("/proc shows the emulator's calls, not the program's");
    ASSERT_NO_FATAL_FAILURE(startServer());
    // With the output slow, one wake-up that takes a queue of talkers lasts
    // seconds.
    tcp::UniqueFd before;
    Clock::time_point beforeConnected;
    ASSERT_NO_FATAL_FAILURE(setAsideBehindASlowOutput(before, beforeConnected));
    // A batch of talkers queued while the server is held, until shortly
    // before the set-aside peer falls due; and one more silent peer behind
    // them, taken at the end of the wake-up.
    harness::suspend(*server_);
    constexpr int kTalkers = 255;
    std::vector<tcp::UniqueFd> talkers = sendingPeers(kTalkers, "talker ");
    ASSERT_TRUE(harness::awaitCondition([&] { return Clock::now() - beforeConnected > milliseconds(9'300); }, 12'000));
    harness::resume(*server_);
    tcp::UniqueFd during = harness::connectPeer();
    const Clock::time_point connected[2] = {beforeConnected, Clock::now()};

    std::map<int, Clock::duration> waited;  // by peer: 0 set aside before, 1 during
    auto nextDrain = Clock::now() + kDrainEvery;
    while (waited.size() < 2 && Clock::now() - beforeConnected < seconds(30)) {
        pollfd peers[2] = {{before.get(), POLLIN, 0}, {during.get(), POLLIN, 0}};
        const auto untilDrain = std::max(nextDrain - Clock::now(), Clock::duration());
        ASSERT_GE(poll(peers, 2, static_cast<int>(std::chrono::duration_cast<milliseconds>(untilDrain).count())), 0);
        for (int which = 0; which < 2; ++which) {
            if (peers[which].revents == 0 || waited.contains(which)) continue;
            waited[which] = Clock::now() - connected[which];
            EXPECT_EQ(harness::receiveUntilClosed(peers[which].fd), harness::zeroPadded("")) << "peer " << which;
            peers[which].fd = -1;
        }
        if (Clock::now() < nextDrain) continue;
        nextDrain += kDrainEvery;
        drainOutput();
    }
    ASSERT_EQ(waited.size(), 2U) << "a silent peer unanswered";
    for (const auto& [which, time] : waited) {
        const long long ms = std::chrono::duration_cast<milliseconds>(time).count();
        EXPECT_GE(time, kPeerLimit) << "peer " << which << " answered early, after " << ms << " ms";
        EXPECT_LE(time, milliseconds(10'600)) << "peer " << which << " answered late, after " << ms << " ms";
    }
    expectEchoes(talkers, "talker ");
}

// Fills the pipe that process pid writes its standard output to, through a
// file of the test's own on it, so that the process's next line waits until
// the test reads; how many lines of filler that took, each kFillerLine and a
// line feed.
const std::string kFillerLine(4095, 'x');

int fillOutput(pid_t pid) {
    tcp::UniqueFd out(open(("/proc/" + std::to_string(pid) + "/fd/1").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    EXPECT_TRUE(out) << std::strerror(errno);
    const std::string chunk = kFillerLine + "\n";
    int lines = 0;
    // Each write of one page is whole or fails with EAGAIN: the pipe's pages
    // are all full then.
    while (write(out.get(), chunk.data(), chunk.size()) == static_cast<ssize_t>(chunk.size())) ++lines;
    EXPECT_EQ(errno, EAGAIN);
    return lines;
}

TEST_F(SilentPeers, APeerServedForItsTimeIsNotServedAgainForItsInput) {
    SKIP_UNDER_LAUNCHER("reads the server's descriptors and writes to its output");
    ASSERT_NO_FATAL_FAILURE(startServer());
    tcp::UniqueFd first = harness::connectPeer();
    tcp::UniqueFd second = harness::connectPeer();
    const auto secondConnected = Clock::now();
    ASSERT_TRUE(awaitWaitingIn(server_->pid, 7, harness::kEpollWait)) << "not set aside";
    // Both send while the server is held, so that one wait reports both.
    // Its output is full: serving the first of them holds the server in its
    // first line until after the other's time has run out, and that one is
    // then served for its time, before its input is looked at.
    const int filler = fillOutput(server_->pid);
    harness::suspend(*server_);
    ASSERT_TRUE(harness::sendBytes(first.get(), "first"));
    ASSERT_TRUE(harness::sendBytes(second.get(), "second"));
    harness::resume(*server_);
    ASSERT_TRUE(harness::awaitCondition([&] { return Clock::now() - secondConnected > milliseconds(10'300); }, 12'000));
    for (int i = 0; i < filler; ++i) ASSERT_EQ(harness::readLine(*server_), kFillerLine);
    EXPECT_EQ(harness::receiveUntilClosed(first.get()), harness::zeroPadded("first"));
    EXPECT_EQ(harness::receiveUntilClosed(second.get()), harness::zeroPadded("second"));
    // A talker after that wake-up: exactly one pair of lines for each peer,
    // none for the one already served.
    tcp::UniqueFd talker = harness::connectPeer();
    ASSERT_TRUE(harness::sendBytes(talker.get(), "talker"));
    EXPECT_EQ(harness::receiveUntilClosed(talker.get()), harness::zeroPadded("talker"));
    stop(*server_);
    std::string expected;
    for (int i = 0; i < 3; ++i) expected += kHandlingLine + "\n" + kHandledLine + "\n";
    EXPECT_EQ(harness::readRest(*server_), expected);
}

TEST_F(SilentPeers, KeepTheirTimeThroughALongWakeUpOfReadyPeers) {
    SKIP_UNDER_LAUNCHER("reads the server's descriptors");
    ASSERT_NO_FATAL_FAILURE(startServer());
    // As in the long wake-up above, but the wake-up serves set-aside peers
    // that all sent while the server was held, one wait's worth of them,
    // while the peer set aside before them falls due.
    tcp::UniqueFd before;
    Clock::time_point beforeConnected;
    ASSERT_NO_FATAL_FAILURE(setAsideBehindASlowOutput(before, beforeConnected));
    constexpr int kReady = 255;
    std::vector<tcp::UniqueFd> ready;
    ready.reserve(kReady);
    for (int i = 0; i < kReady; ++i) ready.push_back(harness::connectPeer());
    ASSERT_TRUE(awaitWaitingIn(server_->pid, 6 + kReady, harness::kEpollWait)) << "not all set aside";
    harness::suspend(*server_);
    for (int i = 0; i < kReady; ++i) {
        ASSERT_TRUE(harness::sendBytes(ready[static_cast<std::size_t>(i)].get(),
                                       numbered("ready ", static_cast<std::size_t>(i))));
    }
    ASSERT_TRUE(harness::awaitCondition([&] { return Clock::now() - beforeConnected > milliseconds(9'300); }, 12'000));
    harness::resume(*server_);

    // Until every peer is closed: when the first peer's reply came, and
    // what the server printed, drained every 400 ms.
    std::vector<pollfd> peers{{before.get(), POLLIN | POLLRDHUP, 0}};
    for (const tcp::UniqueFd& peer : ready) peers.push_back({peer.get(), POLLRDHUP, 0});
    std::optional<Clock::duration> waited;
    std::string output;
    std::size_t closed = 0;
    auto nextDrain = Clock::now() + kDrainEvery;
    while (closed < peers.size() && Clock::now() - beforeConnected < seconds(30)) {
        const auto untilDrain = std::max(nextDrain - Clock::now(), Clock::duration());
        const int timeoutMs = static_cast<int>(std::chrono::duration_cast<milliseconds>(untilDrain).count());
        ASSERT_GE(poll(peers.data(), peers.size(), timeoutMs), 0);
        for (pollfd& peer : peers) {
            if (peer.revents == 0) continue;
            if (&peer == &peers.front() && !waited) waited = Clock::now() - beforeConnected;
            if ((peer.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
                peer.fd = -1;
                ++closed;
            } else {
                peer.events = POLLRDHUP;
            }
        }
        if (Clock::now() < nextDrain) continue;
        nextDrain += kDrainEvery;
        output += drainOutput();
    }
    ASSERT_EQ(closed, peers.size()) << "a peer unanswered";
    ASSERT_TRUE(waited.has_value());
    const long long ms = std::chrono::duration_cast<milliseconds>(*waited).count();
    EXPECT_GE(*waited, kPeerLimit) << "answered early, after " << ms << " ms";
    EXPECT_LE(*waited, milliseconds(10'600)) << "answered late, after " << ms << " ms";
    EXPECT_EQ(harness::receiveUntilClosed(before.get()), harness::zeroPadded(""));
    expectEchoes(ready, "ready ");

    // A talker after that wake-up; then exactly one pair of lines for each
    // peer: none for a peer served for its time, when its input comes up.
    tcp::UniqueFd talker = harness::connectPeer();
    ASSERT_TRUE(harness::sendBytes(talker.get(), "talker"));
    EXPECT_EQ(harness::receiveUntilClosed(talker.get()), harness::zeroPadded("talker"));
    stop(*server_);
    output += harness::readRest(*server_);
    std::string expected;
    for (int i = 0; i < kReady + 2; ++i) expected += kHandlingLine + "\n" + kHandledLine + "\n";
    EXPECT_EQ(output.size(), expected.size());
    EXPECT_TRUE(output == expected) << "not " << kReady + 2 << " pairs of lines";
}

// Whether descriptor fd of process pid blocks in the calls that would wait,
// as its flags in /proc/PID/fdinfo tell.
bool blocking(pid_t pid, int fd) {
    const long flags = harness::descriptorFlags(pid, fd);
    if (flags < 0) {
        ADD_FAILURE() << "no flags for descriptor " << fd << " of process " << pid;
        return false;
    }
    return (flags & O_NONBLOCK) == 0;
}

TEST_F(SilentPeers, OnceTheLastIsServedTheServerWaitsInAcceptAgain) {
    ASSERT_NO_FATAL_FAILURE(startServer());
    const pid_t pid = server_->pid;
    constexpr int kListener = 3;  // the first descriptor past the standard three
    ASSERT_TRUE(awaitWaitingIn(pid, 4, harness::kAccept));
    EXPECT_TRUE(blocking(pid, kListener));
    // Set aside: the server waits for it and for new connections at once,
    // holding the standard three, the listener, its epoll instance and the
    // peer.
    tcp::UniqueFd peer = harness::connectPeer();
    ASSERT_TRUE(awaitWaitingIn(pid, 6, harness::kEpollWait));
    ASSERT_TRUE(harness::sendBytes(peer.get(), "late"));
    EXPECT_EQ(harness::receiveUntilClosed(peer.get()), harness::zeroPadded("late"));
    ASSERT_NO_FATAL_FAILURE(expectOneServed());
    // Nobody is set aside any more: it waits in accept, blocking, as a
    // plain sequential server does.
    EXPECT_TRUE(harness::awaitCondition([&] { return harness::blockedIn(pid, harness::kAccept); }));
    EXPECT_TRUE(blocking(pid, kListener));
    tcp::UniqueFd next = harness::connectPeer();
    ASSERT_TRUE(harness::sendBytes(next.get(), "next"));
    EXPECT_EQ(harness::receiveUntilClosed(next.get()), harness::zeroPadded("next"));
}

TEST_F(SilentPeers, TheListenerAndTheEpollInstanceAreCloseOnExec) {
    SKIP_UNDER_LAUNCHER("reads the server's descriptors");
    ASSERT_NO_FATAL_FAILURE(startServer());
    tcp::UniqueFd peer = harness::connectPeer();
    // Set aside: the standard three, then the listener (3), the peer (4)
    // and the epoll instance made for it (5).
    ASSERT_TRUE(awaitWaitingIn(server_->pid, 6, harness::kEpollWait));
    for (int fd : {3, 4, 5}) {
        const long flags = harness::descriptorFlags(server_->pid, fd);
        EXPECT_GE(flags, 0) << "descriptor " << fd;
        EXPECT_NE(flags & O_CLOEXEC, 0) << "descriptor " << fd;
    }
}

TEST_F(SilentPeers, AtMostABatchOfNewConnectionsIsTakenBetweenTwoWaits) {
    SKIP_UNDER_LAUNCHER("strace cannot trace through the emulator");
    ASSERT_NO_FATAL_FAILURE(startServer(
        harness::underStrace(SERVER_PROGRAM, {"trace=accept4," + harness::kEpollWait.names()}, traceFile())));
    const pid_t program = harness::tracedProgram(server_->pid);
    // A silent peer, so that the server waits for events rather than in
    // accept; held meanwhile, so that the new connections all queue up.
    tcp::UniqueFd holder = harness::connectPeer();
    ASSERT_TRUE(awaitWaitingIn(program, 6, harness::kEpollWait)) << traceText();
    ASSERT_NO_FATAL_FAILURE(harness::stopProcess(program));
    constexpr int kQueued = 300;
    constexpr int kBatch = 256;
    std::vector<tcp::UniqueFd> peers = sendingPeers(kQueued, "q");
    // More wait to be taken at once than one wake-up may take.
    EXPECT_EQ(harness::acceptQueue(), kQueued);
    ASSERT_EQ(kill(program, SIGCONT), 0);
    expectEchoes(peers, "q");
    countServed(kQueued);
    ASSERT_TRUE(harness::sendBytes(holder.get(), "h"));
    EXPECT_EQ(harness::receiveUntilClosed(holder.get()), harness::zeroPadded("h"));
    countServed(kQueued + 1);
    stop(*server_);

    const std::vector<int> taken = takenBetweenWaits(traceText());
    EXPECT_LE(*std::max_element(taken.begin(), taken.end()), kBatch);
    EXPECT_EQ(std::accumulate(taken.begin(), taken.end(), 0), kQueued + 1);
}

// A system call made to fail, or to do less than it was asked, by
// injection, with or without a silent peer set aside beforehand: what each
// peer gets, what the server prints, and whether it goes on.
struct FaultCase {
    const char* name;
    const char* injection;
    bool setAside;             // a peer that says nothing is set aside first
    const char* lateRequest;   // what it then sends, before the talker comes; null for nothing
    std::string setAsideGets;  // empty: nothing yet when the talker has its reply
    std::string request;       // then a talker sends this
    std::string talkerGets;
    std::string output;                  // all the server prints after its listening line
    bool stops;                          // it then ends, with exit status 1
    const char* alsoInjected = nullptr;  // a second injection, into another call
};

class Fault : public SilentPeers, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(Fault, LeavesEachPeerWhatItIsOwed) {
    SKIP_UNDER_LAUNCHER("strace cannot trace through the emulator");
    const FaultCase& row = GetParam();
    std::vector<std::string> injections = {row.injection};
    if (row.alsoInjected != nullptr) injections.emplace_back(row.alsoInjected);
    ASSERT_NO_FATAL_FAILURE(startServer(harness::underStrace(SERVER_PROGRAM, injections)));
    tcp::UniqueFd silent;
    if (row.setAside) {
        const pid_t program = harness::tracedProgram(server_->pid);
        silent = harness::connectPeer();
        // Set aside once the server waits with it among its descriptors: the
        // standard three, the listener, the epoll instance and the peer.
        ASSERT_TRUE(awaitWaitingIn(program, 6, harness::kEpollWait));
        if (row.lateRequest != nullptr) {
            ASSERT_TRUE(harness::sendBytes(silent.get(), row.lateRequest));
            EXPECT_EQ(harness::receiveUntilClosed(silent.get(), 2'000), row.setAsideGets);
        }
    }
    tcp::UniqueFd talker = harness::connectPeer();
    // Whether the request goes out is not the server's to promise: one that
    // stops may have reset the connection first.
    harness::sendBytes(talker.get(), row.request);
    if (row.setAside && row.lateRequest == nullptr && !row.setAsideGets.empty()) {
        // Answered as soon as the talker comes.
        EXPECT_EQ(harness::receiveUntilClosed(silent.get(), 2'000), row.setAsideGets);
    }
    EXPECT_EQ(harness::receiveUntilClosed(talker.get(), 2'000), row.talkerGets);
    if (row.setAside && row.lateRequest == nullptr && row.setAsideGets.empty()) {
        // Not served early: still set aside, with its time to run.
        char byte = 0;
        EXPECT_EQ(recv(silent.get(), &byte, 1, MSG_DONTWAIT), -1);
        EXPECT_EQ(errno, EAGAIN);
    }
    if (row.stops) {
        expectExitStatus(*server_, 1);
    } else {
        EXPECT_TRUE(harness::running(*server_));
        stop(*server_);
    }
    EXPECT_EQ(harness::readRest(*server_), row.output);
}

const std::string kServedLines = kHandlingLine + "\n" + kHandledLine + "\n";
const std::string kZeros = harness::zeroPadded("");

// 1024 bytes, no two alike within 251 of each other.
std::string distinctBytes() {
    std::string bytes(1024, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i % 251);
    return bytes;
}

INSTANTIATE_TEST_SUITE_P(
    Injected, Fault,
    ::testing::Values(
        // Out of the server's own descriptors, the longest silent makes room,
        // and the new peer is served; with nobody left to make room, the
        // server rests a moment and accepts again.
        FaultCase{"AcceptOutOfDescriptors", "inject=accept4:error=EMFILE:when=2", true, nullptr, kZeros,
                  harness::kRequest, harness::zeroPadded(harness::kRequest), kServedLines + kServedLines, false},
        FaultCase{"AcceptOutOfDescriptorsForAWhile", "inject=accept4:error=EMFILE:when=2..4", true, nullptr, kZeros,
                  harness::kRequest, harness::zeroPadded(harness::kRequest), kServedLines + kServedLines, false},
        // Other failures that pass leave the silent peer its time: the
        // server rests a moment, and the new peer is served after it.
        FaultCase{"AcceptSystemOutOfDescriptors", "inject=accept4:error=ENFILE:when=2", true, nullptr, "",
                  harness::kRequest, harness::zeroPadded(harness::kRequest), kServedLines, false},
        FaultCase{"AcceptNoBuffers", "inject=accept4:error=ENOBUFS:when=2", true, nullptr, "", harness::kRequest,
                  harness::zeroPadded(harness::kRequest), kServedLines, false},
        // The listener, taken out of the wait for the rest, cannot be put
        // back at first (the fourth epoll_ctl, after the listener's, the
        // peer's and the one that took it out): accepting rests once more,
        // and it goes back then.
        FaultCase{"ListenerNotBackInTheWaitAtFirst", "inject=accept4:error=ENOBUFS:when=2", true, nullptr, "",
                  harness::kRequest, harness::zeroPadded(harness::kRequest), kServedLines, false,
                  "inject=epoll_ctl:error=ENOMEM:when=4"},
        // A broken listener stops the server, which answers the peer it set
        // aside rather than leave it with no reply.
        FaultCase{"AcceptBadDescriptor", "inject=accept4:error=EBADF:when=2", true, nullptr, kZeros, harness::kRequest,
                  "", kServedLines, true},
        FaultCase{"AcceptInvalid", "inject=accept4:error=EINVAL:when=2", true, nullptr, kZeros, harness::kRequest, "",
                  kServedLines, true},
        // Reported ready, and found with nothing to read after all: it waits
        // on, and is served once its request is read.
        FaultCase{"ReadyWithNothingToRead", "inject=recvfrom:error=EAGAIN:when=2", true, "late",
                  harness::zeroPadded("late"), harness::kRequest, harness::zeroPadded(harness::kRequest),
                  kServedLines + kServedLines, false},
        // The injected calls do nothing but report that they took part:
        // the rest of the reply, and of the line, must follow, in order.
        FaultCase{"ShortSend", "inject=sendto:retval=100:when=1", false, nullptr, "", distinctBytes(),
                  distinctBytes().substr(100), kServedLines, false},
        FaultCase{"ShortStatusLine", "inject=writev:retval=5:when=2", false, nullptr, "", harness::kRequest,
                  harness::zeroPadded(harness::kRequest), kServedLines.substr(5), false},
        FaultCase{"InterruptedStatusLine", "inject=writev:error=EINTR:when=2", false, nullptr, "", harness::kRequest,
                  harness::zeroPadded(harness::kRequest), kServedLines, false}),
    harness::CaseName());

TEST_F(SilentPeers, ARunOfFailedAcceptsLeavesThemTheirTimeAndServesThemMeanwhile) {
    SKIP_UNDER_LAUNCHER("traces the server's calls and reads its CPU time");
    // The listener is the test's, passed to the server, so that the silent
    // peers wait in its queue before the server starts, and its accepts are
    // known from the start: the first takes one peer, nine more take the
    // others, and the eleventh finds the queue empty. From the twelfth on,
    // 56 accepts fail with ENFILE, with a rest of 200 ms after each: 11.2 s,
    // past the silent peers' time. strace runs beside the server (-D), which
    // keeps the pid the listener was passed to; only accept4 stops it.
    tcp::UniqueFd listener = harness::listenPeer();
    // They connect 37 ms apart, so that their deadlines fall at every point
    // of a rest: each must be met when it comes, not when a rest ends.
    constexpr std::size_t kSilent = 10;
    std::vector<tcp::UniqueFd> silent;
    std::vector<Clock::time_point> connected;
    for (std::size_t i = 0; i < kSilent; ++i) {
        if (i > 0) {
            const auto next = connected.back() + milliseconds(37);
            ASSERT_TRUE(harness::awaitCondition([&] { return Clock::now() >= next; }));
        }
        silent.push_back(harness::connectPeer());
        connected.push_back(Clock::now());
    }
    harness::Launch how =
        harness::underLightStrace(SERVER_PROGRAM, {"trace=accept4", "inject=accept4:error=ENFILE:when=12..67"});
    how.argv.insert(how.argv.begin() + 1, "-D");
    how.passed = {listener.get()};
    ASSERT_NO_FATAL_FAILURE(startServer(how));
    listener.reset();
    ASSERT_TRUE(awaitWaitingIn(server_->pid, static_cast<long>(5 + kSilent), harness::kEpollWait)) << "not set aside";
    const double cpuBefore = harness::cpuSeconds(server_->pid);

    // The talker comes, and accepting fails for 11.2 s.
    tcp::UniqueFd talker = harness::connectPeer();
    const auto talkerConnected = Clock::now();
    ASSERT_TRUE(harness::sendBytes(talker.get(), "talker"));
    // Meanwhile a set-aside peer that sends is served at once, and those
    // that stay silent when their time runs out, not before.
    ASSERT_TRUE(harness::sendBytes(silent[0].get(), "early"));
    EXPECT_EQ(harness::receiveUntilClosed(silent[0].get(), 2'000), harness::zeroPadded("early"));
    ASSERT_NO_FATAL_FAILURE(expectOneServed());
    std::vector<pollfd> waiting;
    for (std::size_t i = 1; i < kSilent; ++i) waiting.push_back({silent[i].get(), POLLIN, 0});
    std::vector<Clock::time_point> answeredAt(kSilent);
    std::size_t answered = 0;
    while (answered < waiting.size() && Clock::now() - connected.front() < seconds(13)) {
        ASSERT_GE(poll(waiting.data(), waiting.size(), 100), 0);
        const auto now = Clock::now();
        for (std::size_t i = 0; i < waiting.size(); ++i) {
            if (waiting[i].revents == 0) continue;
            answeredAt[i + 1] = now;
            waiting[i].fd = -1;
            ++answered;
        }
    }
    ASSERT_EQ(answered, waiting.size()) << "silent peers unanswered";
    for (std::size_t i = 1; i < kSilent; ++i) {
        EXPECT_EQ(harness::receiveUntilClosed(silent[i].get()), kZeros) << "silent peer " << i;
        const auto waited = answeredAt[i] - connected[i];
        const long long ms = msBetween(connected[i], answeredAt[i]);
        EXPECT_GE(waited, kPeerLimit) << "silent peer " << i << " answered after " << ms << " ms";
        EXPECT_LE(waited, milliseconds(10'150)) << "silent peer " << i << " answered after " << ms << " ms";
    }
    ASSERT_NO_FATAL_FAILURE(countServed(static_cast<int>(kSilent)));
    // The talker only once accepting works again, after they all had theirs.
    EXPECT_EQ(harness::receiveUntilClosed(talker.get(), 5'000), harness::zeroPadded("talker"));
    EXPECT_GE(Clock::now() - talkerConnected, milliseconds(11'200));
    ASSERT_NO_FATAL_FAILURE(countServed(static_cast<int>(kSilent) + 1));
    EXPECT_EQ(served_, static_cast<int>(kSilent) + 1);
    // Resting, not spinning on the pending talker.
    EXPECT_LT(harness::cpuSeconds(server_->pid) - cpuBefore, 1.0);
    EXPECT_TRUE(harness::running(*server_));
}

}  // namespace
