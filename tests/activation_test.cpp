// The server given its listener by a service manager: the forms of passing
// it takes and refuses, under systemd-socket-activate, and restarts that a
// manager holding the listener makes without refusing anyone.

#include "endpoint.hpp"
#include "harness.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using harness::Child;

// A socket of family and type, bound to host:port when family is IPv4 or
// IPv6, and listening when asked.
tcp::UniqueFd boundSocket(int family, int type, const char* host, int port, bool listening) {
    tcp::UniqueFd sock(socket(family, type | SOCK_CLOEXEC, 0));
    EXPECT_TRUE(sock) << std::strerror(errno);
    const int on = 1;
    setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    int bound = 0;
    if (family == AF_INET) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        inet_pton(AF_INET, host, &address.sin_addr);
        bound = bind(sock.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } else if (family == AF_INET6) {
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(static_cast<std::uint16_t>(port));
        inet_pton(AF_INET6, host, &address.sin6_addr);
        bound = bind(sock.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } else {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;  // abstract, named by host
        std::strncpy(address.sun_path + 1, host, sizeof address.sun_path - 2);
        bound = bind(sock.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    }
    EXPECT_EQ(bound, 0) << std::strerror(errno);
    if (listening) {
        EXPECT_EQ(listen(sock.get(), 16), 0) << std::strerror(errno);
    }
    return sock;
}

tcp::UniqueFd endpointListener(bool nonBlocking = false) {
    tcp::UniqueFd sock = boundSocket(AF_INET, SOCK_STREAM, "127.0.0.1", 12000, true);
    if (nonBlocking) fcntl(sock.get(), F_SETFL, O_NONBLOCK);
    return sock;
}

// One exchange with the server on the endpoint; its reply.
std::string exchange(std::string_view request) {
    tcp::UniqueFd peer = harness::connectPeer();
    if (!peer) return {};
    EXPECT_TRUE(harness::sendBytes(peer.get(), request));
    return harness::receiveUntilClosed(peer.get());
}

// A descriptor to pass: a socket as boundSocket makes it, or (family 0) the
// read end of a pipe.
struct PassedSocket {
    int family;
    int type;
    const char* host;
    int port;
    bool listening;
};

constexpr PassedSocket kEndpoint{AF_INET, SOCK_STREAM, "127.0.0.1", 12000, true};
constexpr PassedSocket kPipe{0, 0, nullptr, 0, false};

struct RefusedCase {
    const char* name;
    std::vector<PassedSocket> passed;
    const char* listenFds;  // LISTEN_FDS when not their count; null for that
    const char* line;
};

class Refused : public harness::IsolatedTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(Refused, IsReportedWithTheCallThatShowedItAndStatus1) {
    std::vector<tcp::UniqueFd> held;
    harness::Launch how;
    for (const PassedSocket& passed : GetParam().passed) {
        if (passed.family == 0) {
            int fds[2];
            ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
            held.emplace_back(fds[0]);
            close(fds[1]);
        } else {
            held.push_back(boundSocket(passed.family, passed.type, passed.host, passed.port, passed.listening));
        }
        how.passed.push_back(held.back().get());
    }
    if (GetParam().listenFds != nullptr) how.listenFds = GetParam().listenFds;
    Child& server = launchProgram(SERVER_PROGRAM, how);
    EXPECT_EQ(harness::readRest(server), std::string("listen tcp 127.0.0.1:12000: ") + GetParam().line + "\n");
    expectExitStatus(server, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Activations, Refused,
    ::testing::Values(RefusedCase{"TwoDescriptors",
                                  {kEndpoint, {AF_INET, SOCK_STREAM, "127.0.0.1", 12001, true}},
                                  nullptr,
                                  "LISTEN_FDS: invalid argument"},
                      RefusedCase{"NoDescriptor", {kEndpoint}, "0", "LISTEN_FDS: invalid argument"},
                      RefusedCase{"CountWithTrailingText", {kEndpoint}, "1x", "LISTEN_FDS: invalid argument"},
                      RefusedCase{"Datagram",
                                  {{AF_INET, SOCK_DGRAM, "127.0.0.1", 12000, false}},
                                  nullptr,
                                  "getsockopt: socket type not supported"},
                      RefusedCase{"NotListening",
                                  {{AF_INET, SOCK_STREAM, "127.0.0.1", 12000, false}},
                                  nullptr,
                                  "getsockopt: invalid argument"},
                      RefusedCase{"OtherPort",
                                  {{AF_INET, SOCK_STREAM, "127.0.0.1", 12001, true}},
                                  nullptr,
                                  "getsockname: cannot assign requested address"},
                      RefusedCase{"AnyAddress",
                                  {{AF_INET, SOCK_STREAM, "0.0.0.0", 12000, true}},
                                  nullptr,
                                  "getsockname: cannot assign requested address"},
                      RefusedCase{"Ipv6",
                                  {{AF_INET6, SOCK_STREAM, "::1", 12000, true}},
                                  nullptr,
                                  "getsockname: address family not supported by protocol"},
                      RefusedCase{"UnixStream",
                                  {{AF_UNIX, SOCK_STREAM, "tcp-echo-activation-test", 0, true}},
                                  nullptr,
                                  "getsockname: address family not supported by protocol"},
                      RefusedCase{"NotASocket", {kPipe}, nullptr, "getsockopt: socket operation on non-socket"}),
    harness::CaseName());

class Activated : public harness::IsolatedTest {};

TEST_F(Activated, ServesOnThePassedListenerEvenANonBlockingOne) {
    for (bool nonBlocking : {false, true}) {
        tcp::UniqueFd listener = endpointListener(nonBlocking);
        harness::Launch how;
        how.passed = {listener.get()};
        Child& server = launchProgram(SERVER_PROGRAM, how);
        ASSERT_EQ(harness::readLine(server), harness::kListeningLine);
        listener.reset();  // the server's alone now: it serves, it did not bind
        for (const char* request : {"first", "second"}) {
            EXPECT_EQ(exchange(request), harness::zeroPadded(request)) << nonBlocking;
        }
        harness::expectServed(server, 2);
        EXPECT_TRUE(harness::running(server));
        stop(server);
    }
}

TEST_F(Activated, ThePassedListenerIsMadeCloseOnExec) {
    SKIP_UNDER_LAUNCHER("reads the server's descriptors");
    // Passed on without the flag, as a service manager passes it.
    tcp::UniqueFd listener = endpointListener();
    harness::Launch how;
    how.passed = {listener.get()};
    Child& server = launchProgram(SERVER_PROGRAM, how);
    ASSERT_EQ(harness::readLine(server), harness::kListeningLine);
    EXPECT_NE(harness::descriptorFlags(server.pid, 3) & O_CLOEXEC, 0);
}

TEST_F(Activated, AnOptionThatCannotBeClearedIsReported) {
    SKIP_UNDER_LAUNCHER("traces the server's calls");
    // strace runs beside the server (-D), which keeps the pid the listener
    // is passed to. The first setsockopt clears TCP_DEFER_ACCEPT.
    tcp::UniqueFd listener = endpointListener();
    harness::Launch how = harness::underStrace(SERVER_PROGRAM, {"inject=setsockopt:error=ENOPROTOOPT:when=1"});
    how.argv.insert(how.argv.begin() + 1, "-D");
    how.passed = {listener.get()};
    Child& server = launchProgram(SERVER_PROGRAM, how);
    EXPECT_EQ(harness::readRest(server), "listen tcp 127.0.0.1:12000: setsockopt: protocol not available\n");
    expectExitStatus(server, 1);
}

// An option of a passed listener that the server clears, as a socket unit
// may set it (DeferAcceptSec=, or a manager's own SO_RCVTIMEO), in seconds.
struct OptionCase {
    const char* name;
    int level;
    int option;
    int seconds;
};

// The option's value on sock, in seconds.
int optionSeconds(int sock, const OptionCase& row) {
    if (row.option == SO_RCVTIMEO) {
        timeval timeout{};
        socklen_t size = sizeof timeout;
        EXPECT_EQ(getsockopt(sock, row.level, row.option, &timeout, &size), 0) << std::strerror(errno);
        return static_cast<int>(timeout.tv_sec) + (timeout.tv_usec > 0 ? 1 : 0);
    }
    int value = -1;
    socklen_t size = sizeof value;
    EXPECT_EQ(getsockopt(sock, row.level, row.option, &value, &size), 0) << std::strerror(errno);
    return value;
}

void setOptionSeconds(int sock, const OptionCase& row) {
    int set = -1;
    if (row.option == SO_RCVTIMEO) {
        const timeval timeout{row.seconds, 0};
        set = setsockopt(sock, row.level, row.option, &timeout, sizeof timeout);
    } else {
        set = setsockopt(sock, row.level, row.option, &row.seconds, sizeof row.seconds);
    }
    EXPECT_EQ(set, 0) << std::strerror(errno);
}

class PassedOption : public harness::IsolatedTest, public ::testing::WithParamInterface<OptionCase> {};

TEST_P(PassedOption, IsClearedSoThatTheServerKeepsItsTimes) {
    const OptionCase& row = GetParam();
    tcp::UniqueFd listener = endpointListener();
    setOptionSeconds(listener.get(), row);
    ASSERT_EQ(optionSeconds(listener.get(), row), row.seconds);
    harness::Launch how;
    how.passed = {listener.get()};
    Child& server = launchProgram(SERVER_PROGRAM, how);
    ASSERT_EQ(harness::readLine(server), harness::kListeningLine);
    // The test's descriptor is the same socket as the server's.
    EXPECT_EQ(optionSeconds(listener.get(), row), 0);

    // Idle for longer than the option's time: still there, and silent.
    EXPECT_EQ(harness::readLine(server, row.seconds * 1000 + 500), std::nullopt);
    EXPECT_TRUE(harness::running(server));
    // A silent peer gets its zero bytes 10 s after it connected, and a
    // talker its echo.
    tcp::UniqueFd silent = harness::connectPeer();
    const auto connected = std::chrono::steady_clock::now();
    EXPECT_EQ(harness::receiveUntilClosed(silent.get(), 15'000), harness::zeroPadded(""));
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - connected);
    EXPECT_GE(waited.count(), 9'900);
    EXPECT_LE(waited.count(), 10'500);
    harness::expectServed(server);
    EXPECT_EQ(exchange("after"), harness::zeroPadded("after"));
    harness::expectServed(server);
    EXPECT_TRUE(harness::running(server));
}

INSTANTIATE_TEST_SUITE_P(Options, PassedOption,
                         ::testing::Values(OptionCase{"DeferAccept", IPPROTO_TCP, TCP_DEFER_ACCEPT, 3},
                                           OptionCase{"ReceiveTimeout", SOL_SOCKET, SO_RCVTIMEO, 1}),
                         harness::CaseName());

// Variables for another process (inherited from a parent that was
// activated) are not the server's: it binds its own listener.
TEST_F(Activated, VariablesForAnotherProcessAreLeftAlone) {
    tcp::UniqueFd other = boundSocket(AF_INET, SOCK_STREAM, "127.0.0.1", 12001, true);
    harness::Launch how;
    how.passed = {other.get()};
    how.listenPid = std::to_string(getpid());
    Child& server = launchProgram(SERVER_PROGRAM, how);
    ASSERT_EQ(harness::readLine(server), harness::kListeningLine);
    EXPECT_EQ(exchange("own"), harness::zeroPadded("own"));
    harness::expectServed(server);
}

TEST_F(Activated, UnderSystemdSocketActivateAnswersTheClient) {
    SKIP_UNDER_LAUNCHER("systemd-socket-activate starts the program without the emulator");
    harness::Launch how;
    how.argv = {SOCKET_ACTIVATE_PROGRAM, "-l", "127.0.0.1:12000", SERVER_PROGRAM};
    Child& server = launchProgram(SOCKET_ACTIVATE_PROGRAM, how);
    // It starts the server at the first connection, which waits meanwhile.
    ASSERT_TRUE(harness::awaitListener());
    for (int i = 0; i < 2; ++i) {
        Child& client = launchProgram(CLIENT_PROGRAM, {});
        EXPECT_EQ(harness::readRest(client), harness::clientOutput());
        expectExitStatus(client, 0);
        if (i == 0) {
            EXPECT_EQ(harness::readLine(server), harness::kListeningLine);
        }
        harness::expectServed(server);
    }
}

// What talkers met while a server was restarted.
struct Figures {
    int served = 0;   // the whole echo
    int refused = 0;  // connect refused
    int lost = 0;     // connected, and closed or reset with no whole echo
};

// Talkers on each of a few threads, one starting every 5 ms on each (or at
// once, when the last took longer), counting what each met; until stopped.
class Talkers {
public:
    static constexpr int kThreads = 4;

    Talkers() {
        for (int i = 0; i < kThreads; ++i) threads_.emplace_back([this] { talk(); });
    }
    ~Talkers() { finish(); }

    Figures finish() {
        stop_ = true;
        for (std::thread& thread : threads_) {
            if (thread.joinable()) thread.join();
        }
        return {served_, refused_, lost_};
    }
    int served() const { return served_; }

private:
    void talk() {
        const std::string expected = harness::zeroPadded(harness::kRequest);
        timespec next{};
        clock_gettime(CLOCK_MONOTONIC, &next);
        while (!stop_) {
            // The pace of arrivals, so that refusals count talkers, not how
            // fast a refused one can try again.
            constexpr long kPaceNs = 5'000'000;
            next.tv_nsec += kPaceNs;
            if (next.tv_nsec >= 1'000'000'000) {
                next.tv_nsec -= 1'000'000'000;
                ++next.tv_sec;
            }
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
            tcp::UniqueFd sock(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            const sockaddr_in address = tcp::endpointAddress();
            if (connect(sock.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
                ++refused_;
                continue;
            }
            harness::sendBytes(sock.get(), harness::kRequest);
            if (harness::receiveUntilClosed(sock.get()) == expected) {
                ++served_;
            } else {
                ++lost_;
            }
        }
    }

    std::atomic<bool> stop_{false};
    std::atomic<int> served_{0};
    std::atomic<int> refused_{0};
    std::atomic<int> lost_{0};
    std::vector<std::thread> threads_;
};

class Restarts : public harness::IsolatedTest {
protected:
    static constexpr int kRestarts = 5;

    // Starts the server, on listener when there is one, and waits until it
    // listens.
    Child& start(int listener) {
        harness::Launch how;
        if (listener >= 0) how.passed = {listener};
        Child& server = launchProgram(SERVER_PROGRAM, how);
        EXPECT_EQ(harness::readLine(server), harness::kListeningLine);
        return server;
    }

    // Restarts the server kRestarts times under a stream of talkers, as a
    // service manager does: SIGTERM, its end, a 0.2 s gap, a new start.
    Figures restartUnderTalkers(int listener) {
        Child* server = &start(listener);
        Talkers talkers;
        for (int i = 0; i < kRestarts; ++i) {
            // Each instance serves some talkers before it is stopped.
            const int before = talkers.served();
            EXPECT_TRUE(harness::awaitCondition([&] { return talkers.served() >= before + 20; }));
            kill(server->pid, SIGTERM);
            expectKilledBy(*server, SIGTERM);
            const timespec gap{0, 200'000'000};
            nanosleep(&gap, nullptr);
            server = &start(listener);
        }
        const int before = talkers.served();
        EXPECT_TRUE(harness::awaitCondition([&] { return talkers.served() >= before + 20; }));
        return talkers.finish();
    }
};

// The figures, in the test's output and its XML report.
void show(const char* which, const Figures& figures) {
    std::cout << which << ": " << figures.served << " served, " << figures.refused << " refused, " << figures.lost
              << " lost over 5 restarts\n";
    ::testing::Test::RecordProperty("served", figures.served);
    ::testing::Test::RecordProperty("refused", figures.refused);
    ::testing::Test::RecordProperty("lost", figures.lost);
}

TEST_F(Restarts, WithTheListenerHeldRefuseNobody) {
    tcp::UniqueFd listener = endpointListener();
    const Figures figures = restartUnderTalkers(listener.get());
    show("activated", figures);
    EXPECT_EQ(figures.refused, 0);
    // Only those that an instance had taken when its SIGTERM came: at most
    // one per talker and restart.
    EXPECT_LE(figures.lost, kRestarts * Talkers::kThreads);
    EXPECT_GT(figures.served, 0);
}

// The comparison: a server that binds its own listener, restarted the same
// way; its refusals and losses are figures, not faults (a talker connecting
// as an instance closes its listener is lost, and one in the gap refused).
TEST_F(Restarts, StandaloneForComparison) {
    const Figures figures = restartUnderTalkers(-1);
    show("standalone", figures);
    EXPECT_GT(figures.served, 0);
}

}  // namespace
