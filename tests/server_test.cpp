// The real server, started as a process in a network namespace of the
// test's own and spoken to over raw sockets, as any peer would.

#include "endpoint.hpp"
#include "harness.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace {

using harness::Child;
using harness::kHandledLine;
using harness::kHandlingLine;
using harness::kListeningLine;

class Server : public harness::IsolatedTest {
protected:
    Child& launch(harness::Launch how = {}) { return launchProgram(SERVER_PROGRAM, std::move(how)); }

    // Starts the server and waits until it says it listens.
    Child& start(harness::Launch how = {}) {
        Child& server = launch(std::move(how));
        EXPECT_EQ(harness::readLine(server), kListeningLine);
        return server;
    }

    // One whole exchange: connect, send, read the reply until the server
    // closes.
    static std::string exchange(std::string_view request, bool halfClose = false) {
        tcp::UniqueFd peer = harness::connectPeer();
        if (!peer) return {};
        EXPECT_TRUE(harness::sendBytes(peer.get(), request));
        if (halfClose) shutdown(peer.get(), SHUT_WR);
        return harness::receiveUntilClosed(peer.get());
    }

    // An ignored signal is dropped when sent, so the server must still serve:
    // an exchange, the signal once more, another exchange.
    static void expectStillServing(Child& server, int sig) {
        EXPECT_EQ(exchange("still here"), harness::zeroPadded("still here"));
        harness::expectServed(server);
        ASSERT_EQ(kill(server.pid, sig), 0);
        EXPECT_EQ(exchange("again"), harness::zeroPadded("again"));
        harness::expectServed(server);
        EXPECT_TRUE(harness::running(server));
    }
};

struct EchoCase {
    const char* name;
    std::string request;
    bool halfClose;
};

std::string patterned(std::size_t n) {
    std::string bytes(n, '\0');
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>('A' + i % 26);
    return bytes;
}

class Echo : public Server, public ::testing::WithParamInterface<EchoCase> {};

TEST_P(Echo, RepliesWithTheBytesReadPaddedTo1024) {
    Child& server = start();
    const std::string reply = exchange(GetParam().request, GetParam().halfClose);
    EXPECT_EQ(reply.size(), 1024u);
    EXPECT_EQ(reply, harness::zeroPadded(GetParam().request));
    harness::expectServed(server);
    EXPECT_TRUE(harness::running(server));
}

INSTANTIATE_TEST_SUITE_P(Requests, Echo,
                         ::testing::Values(EchoCase{"ClientRequest", harness::kRequest, false},
                                           EchoCase{"ExactlyOneBlock", patterned(1024), false},
                                           EchoCase{"MoreThanOneBlock", patterned(2000), false},
                                           EchoCase{"NothingThenHalfClose", "", true},
                                           EchoCase{"ZeroBytesInside", std::string("a\0\0b\0c", 6), false}),
                         harness::CaseName());

TEST_F(Server, PrintsTheListeningLineOnceThenTwoLinesPerConnection) {
    SKIP_UNDER_LAUNCHER("strace cannot trace through the emulator");
    Child& server = start(harness::underStrace(SERVER_PROGRAM, {"trace=write,writev"}, traceFile()));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(exchange(harness::kRequest), harness::zeroPadded(harness::kRequest));
    // Each reply is closed only after its second line is out.
    stop(server);
    std::string expected;
    for (int i = 0; i < 3; ++i) expected += kHandlingLine + "\n" + kHandledLine + "\n";
    EXPECT_EQ(harness::readRest(server), expected);
    // Each line went out in one write.
    EXPECT_EQ(tracedCalls("write(1,") + tracedCalls("writev(1,"), 7) << traceText();
}

// The backlog of the listener on 127.0.0.1:12000 in this namespace, as ss
// reports it (its Send-Q column); -1 when none is found.
int endpointBacklog() {
    // NOLINTNEXTLINE(cert-env33-c): a fixed command, read for its output
    FILE* ss = popen("ss -Hltn src 127.0.0.1:12000", "r");
    if (ss == nullptr) return -1;
    std::string output;
    char chunk[256];
    while (std::fgets(chunk, sizeof chunk, ss) != nullptr) output += chunk;
    pclose(ss);
    std::istringstream fields(output);  // "LISTEN 0 300 127.0.0.1:12000 0.0.0.0:*"
    std::string state;
    int received = -1;
    int backlog = -1;
    fields >> state >> received >> backlog;
    return state == "LISTEN" ? backlog : -1;
}

struct BacklogCase {
    const char* name;
    const char* injection;  // into the read of somaxconn; null for none
};

class ListenBacklog : public Server, public ::testing::WithParamInterface<BacklogCase> {};

TEST_P(ListenBacklog, IsWhatSomaxconnGives) {
    SKIP_UNDER_LAUNCHER("strace cannot trace through the emulator");
    if (!namespaced_) GTEST_SKIP() << "needs a network namespace";
    // The namespace's own somaxconn, so that the value is the test's.
    constexpr const char* kSomaxconn = "/proc/sys/net/core/somaxconn";
    std::ofstream(kSomaxconn) << "300\n";
    // Only the calls on that file are traced, and so injected into.
    std::vector<std::string> expressions = {"trace=read"};
    if (GetParam().injection != nullptr) expressions.emplace_back(GetParam().injection);
    harness::Launch how = harness::underStrace(SERVER_PROGRAM, expressions, traceFile());
    how.argv.insert(how.argv.begin() + 1, {"-P", kSomaxconn});
    Child& server = start(how);
    EXPECT_EQ(endpointBacklog(), 300);
    EXPECT_EQ(exchange(harness::kRequest), harness::zeroPadded(harness::kRequest));
    stop(server);
    const bool injected = traceText().find("(INJECTED)") != std::string::npos;
    EXPECT_EQ(injected, GetParam().injection != nullptr) << traceText();
}

INSTANTIATE_TEST_SUITE_P(Somaxconn, ListenBacklog,
                         ::testing::Values(BacklogCase{"Read", nullptr},
                                           BacklogCase{"ReadInterrupted", "inject=read:error=EINTR:when=1"}),
                         harness::CaseName());

TEST_F(Server, SetsNoDelayOnEachAcceptedConnectionOnce) {
    SKIP_UNDER_LAUNCHER("strace cannot trace through the emulator");
    Child& server =
        start(harness::underStrace(SERVER_PROGRAM, {"trace=" + harness::kAccept.names() + ",setsockopt"}, traceFile()));
    for (const char* request : {"one", "two", "three"}) {
        EXPECT_EQ(exchange(request), harness::zeroPadded(request));
        harness::expectServed(server);
    }
    stop(server);
    // "accept" for each connection taken, "nodelay" for TCP_NODELAY set to 1
    // on the one taken last, "elsewhere" for it set on any other descriptor.
    std::istringstream lines(traceText());
    std::string steps;
    std::string accepted;
    for (std::string line; std::getline(lines, line);) {
        const std::size_t result = line.rfind("= ");
        const std::string returned = result == std::string::npos ? "" : line.substr(result + 2);
        if (harness::kAccept.matches(line) && !returned.empty() &&
            returned.find_first_not_of("0123456789") == std::string::npos) {
            accepted = returned;
            steps += "accept ";
        } else if (harness::setsNoDelay(line)) {
            steps += line.starts_with("setsockopt(" + accepted + ",") ? "nodelay " : "elsewhere ";
        }
    }
    EXPECT_EQ(steps, "accept nodelay accept nodelay accept nodelay ") << traceText();
}

TEST_F(Server, PeersQueuedWhileItIsBusyAreServedInTurn) {
    Child& server = start();
    // Held, as if busy with another peer: the kernel still completes each
    // handshake and keeps each request until the server takes it.
    harness::suspend(server);
    std::vector<tcp::UniqueFd> peers;
    for (const char* request : {"first", "second", "third"}) {
        peers.push_back(harness::connectPeer());
        ASSERT_TRUE(peers.back());
        ASSERT_TRUE(harness::sendBytes(peers.back().get(), request));
    }
    char byte = 0;
    EXPECT_EQ(recv(peers[0].get(), &byte, 1, MSG_DONTWAIT), -1);
    EXPECT_EQ(errno, EAGAIN);
    harness::resume(server);
    EXPECT_EQ(harness::receiveUntilClosed(peers[0].get()), harness::zeroPadded("first"));
    EXPECT_EQ(harness::receiveUntilClosed(peers[1].get()), harness::zeroPadded("second"));
    EXPECT_EQ(harness::receiveUntilClosed(peers[2].get()), harness::zeroPadded("third"));
    harness::expectServed(server, 3);
}

TEST_F(Server, PrintsTheSecondLineOnlyOnceTheReplyIsSent) {
    SKIP_UNDER_LAUNCHER("strace cannot trace through the emulator");
    // The first send of a reply finds the socket full, and goes out once
    // there is room. A second exchange follows, so that the trace of the
    // first is complete when the server is stopped.
    Child& server = start(harness::underStrace(
        SERVER_PROGRAM, {"trace=sendto,write,writev", "inject=sendto:error=EAGAIN:when=1"}, traceFile()));
    for (const char* request : {"stalled", "next"}) {
        EXPECT_EQ(exchange(request), harness::zeroPadded(request));
        harness::expectServed(server);
    }
    stop(server);
    // The sends and the status lines, in the order the server made them.
    std::istringstream trace(traceText());
    std::string calls;
    for (std::string line; std::getline(trace, line);) {
        if (line.rfind("sendto(", 0) == 0) {
            calls += line.ends_with(" = 1024") ? "sent " : "stalled ";
        } else if (line.rfind("write(1,", 0) == 0 || line.rfind("writev(1,", 0) == 0) {
            calls += "line ";
        }
    }
    EXPECT_EQ(calls.rfind("line line stalled sent line line sent ", 0), 0u) << calls << "\n" << traceText();
}

TEST_F(Server, PortAlreadyTakenIsReportedOnce) {
    tcp::UniqueFd holder = harness::listenPeer();
    Child& server = launch();
    EXPECT_EQ(harness::readRest(server), "listen tcp 127.0.0.1:12000: bind: address already in use\n");
    expectExitStatus(server, 1);
}

TEST_F(Server, NoLoopbackAddressIsReported) {
    if (!namespaced_) GTEST_SKIP() << "needs a network namespace";
    // Loopback keeps 127.0.0.1 even while down, so the address is removed.
    // NOLINTNEXTLINE(cert-env33-c): a fixed command, run as the test's set-up
    ASSERT_EQ(std::system("ip -4 address flush dev lo"), 0);
    Child& server = launch();
    EXPECT_EQ(harness::readRest(server), "listen tcp 127.0.0.1:12000: bind: cannot assign requested address\n");
    expectExitStatus(server, 1);
}

struct ListenFailure {
    const char* name;
    const char* injection;
    const char* line;
};

class ListenFails : public Server, public ::testing::WithParamInterface<ListenFailure> {};

TEST_P(ListenFails, NamesTheFailingCall) {
    SKIP_UNDER_LAUNCHER("strace cannot trace through the emulator");
    Child& server = launch(harness::underStrace(SERVER_PROGRAM, {GetParam().injection}));
    EXPECT_EQ(harness::readRest(server), std::string(GetParam().line) + "\n");
    expectExitStatus(server, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Injected, ListenFails,
    ::testing::Values(ListenFailure{"Socket", "inject=socket:error=EMFILE",
                                    "listen tcp 127.0.0.1:12000: socket: too many open files"},
                      ListenFailure{"Setsockopt", "inject=setsockopt:error=ENOBUFS",
                                    "listen tcp 127.0.0.1:12000: setsockopt: no buffer space available"},
                      ListenFailure{"Bind", "inject=bind:error=EACCES",
                                    "listen tcp 127.0.0.1:12000: bind: permission denied"},
                      ListenFailure{"Listen", "inject=listen:error=EOPNOTSUPP",
                                    "listen tcp 127.0.0.1:12000: listen: operation not supported"}),
    harness::CaseName());

TEST_F(Server, RestartsWhileEarlierConnectionsAreInTimeWait) {
    Child& first = start();
    EXPECT_EQ(exchange(harness::kRequest), harness::zeroPadded(harness::kRequest));
    harness::expectServed(first);
    kill(first.pid, SIGTERM);
    expectKilledBy(first, SIGTERM);
    ASSERT_GT(harness::endpointSockets("06"), 0);  // TIME_WAIT

    Child& second = start();
    EXPECT_EQ(exchange(harness::kRequest), harness::zeroPadded(harness::kRequest));
    harness::expectServed(second);
}

class Signals : public Server, public ::testing::WithParamInterface<harness::SignalCase> {};

TEST_P(Signals, EndTheServerByDefaultActionUnlessInheritedIgnored) {
    Child& server = start(GetParam().launch());
    // Sent while the server waits for a connection, and again after one.
    ASSERT_EQ(kill(server.pid, GetParam().sig), 0);
    if (GetParam().ends) {
        expectKilledBy(server, GetParam().sig);
        EXPECT_EQ(harness::readRest(server), "");
        return;
    }
    expectStillServing(server, GetParam().sig);
}

INSTANTIATE_TEST_SUITE_P(Dispositions, Signals, ::testing::ValuesIn(harness::kSignalCases), harness::CaseName());

// The server started as the first process of a PID namespace of its own, as
// in a container with no init, where the kernel drops any signal left at its
// default action.
class FirstProcess : public Server {
protected:
    Child& launchFirst(harness::Launch how) {
        how.firstProcess = true;
        Child& server = launch(std::move(how));
        EXPECT_TRUE(harness::statusField(server.pid, "NSpid").ends_with("\t1")) << "not pid 1";
        return server;
    }
};

class FirstProcessSignals : public FirstProcess, public ::testing::WithParamInterface<harness::SignalCase> {};

TEST_P(FirstProcessSignals, EndTheConfinedServerWithTheSignalsStatusUnlessInheritedIgnored) {
    SKIP_UNDER_LAUNCHER("the emulator would be the first process");
    if (!namespaced_) GTEST_SKIP() << "needs a PID namespace";
    Child& server = launchFirst(GetParam().launch());
    ASSERT_EQ(harness::readLine(server), kListeningLine);
    // The handler ends it under the filter too.
    EXPECT_EQ(harness::statusField(server.pid, "Seccomp"), TCP_CONFINE_FILTER ? "2" : "0");
    // Sent from outside its namespace, where the kernel drops a default
    // action all the same: while it waits for a connection, and again after
    // one.
    ASSERT_EQ(kill(server.pid, GetParam().sig), 0);
    if (GetParam().ends) {
        expectExitStatus(server, 128 + GetParam().sig);
        EXPECT_EQ(harness::readRest(server), "");
        return;
    }
    expectStillServing(server, GetParam().sig);
}

INSTANTIATE_TEST_SUITE_P(Dispositions, FirstProcessSignals, ::testing::ValuesIn(harness::kSignalCases),
                         harness::CaseName());

class FirstProcessBrokenStdout : public FirstProcess, public ::testing::WithParamInterface<harness::SigpipeCase> {};

TEST_P(FirstProcessBrokenStdout, EndsTheServerWithTheStatusOfSigpipe) {
    SKIP_UNDER_LAUNCHER("the emulator would be the first process");
    if (!namespaced_) GTEST_SKIP() << "needs a PID namespace";
    Child& server = launchFirst(GetParam().launch());
    expectExitStatus(server, 128 + SIGPIPE);
}

INSTANTIATE_TEST_SUITE_P(SigpipeAtStart, FirstProcessBrokenStdout, ::testing::ValuesIn(harness::kSigpipeCases),
                         harness::CaseName());

TEST_F(Server, WaitsForRoomOnANonBlockingOutputAndLosesNoLine) {
    SKIP_UNDER_LAUNCHER("reads the server's memory and descriptors in /proc");
    // A one-page pipe that the parent left non-blocking and that is drained
    // only once the server waits for room: 100 exchanges' lines are about
    // twice what it holds.
    constexpr int kPeers = 100;
    harness::Launch how;
    how.stdoutPipeSize = 4096;
    how.nonBlockingStdout = true;
    Child& server = start(how);
    std::vector<tcp::UniqueFd> peers;
    for (int i = 0; i < kPeers; ++i) {
        peers.push_back(harness::connectPeer());
        ASSERT_TRUE(harness::sendBytes(peers.back().get(), "peer " + std::to_string(i)));
    }
    ASSERT_TRUE(harness::awaitCondition([&] { return harness::waitsToWrite(server.pid, 1); }))
        << "the server never waited for room";
    // Every line arrives, and every peer gets its echo.
    harness::expectServed(server, kPeers);
    for (int i = 0; i < kPeers; ++i) {
        EXPECT_EQ(harness::receiveUntilClosed(peers[static_cast<std::size_t>(i)].get()),
                  harness::zeroPadded("peer " + std::to_string(i)));
    }
    EXPECT_TRUE(harness::running(server));
    // Its output is still non-blocking: the flags, shared with whoever else
    // holds the file, are left as they were.
    std::ifstream fdinfo("/proc/" + std::to_string(server.pid) + "/fdinfo/1");
    std::string field;
    std::string flags;
    while (fdinfo >> field && field != "flags:") {
    }
    fdinfo >> flags;
    EXPECT_NE(std::stoul(flags, nullptr, 8) & O_NONBLOCK, 0u) << "flags " << flags;
}

TEST_F(Server, PeersThatResetOrLeaveDoNotEndIt) {
    Child& server = start();
    // Held while the peers come and go, so that each is gone before the
    // server reaches it.
    harness::suspend(server);
    tcp::UniqueFd resetter = harness::connectPeer();
    harness::resetAndClose(std::move(resetter));  // resets having sent nothing
    tcp::UniqueFd leaver = harness::connectPeer();
    ASSERT_TRUE(harness::sendBytes(leaver.get(), harness::kRequest));
    leaver.reset();  // sends, then leaves without reading
    tcp::UniqueFd midway = harness::connectPeer();
    ASSERT_TRUE(harness::sendBytes(midway.get(), harness::kRequest));
    harness::resetAndClose(std::move(midway));  // sends, then resets
    harness::resume(server);

    // Each was served, into a connection already gone: the one that reset
    // having sent nothing with zero bytes, the two that sent with their echo.
    EXPECT_EQ(exchange(harness::kRequest), harness::zeroPadded(harness::kRequest));
    harness::expectServed(server, 4);
    EXPECT_TRUE(harness::running(server));
    stop(server);
    EXPECT_EQ(harness::readRest(server), "");
}

TEST_F(Server, StalledWriteIsGivenUp) {
    SKIP_UNDER_LAUNCHER("strace cannot trace through the emulator");
    // Every send finds the socket full and every wait for room runs out: the
    // reply is abandoned and the server goes on accepting.
    Child& server = start(harness::underStrace(
        SERVER_PROGRAM, {"trace=poll,sendto", "inject=sendto:error=EAGAIN", "inject=poll:retval=0"}, traceFile()));
    for (int i = 0; i < 2; ++i) {
        tcp::UniqueFd peer = harness::connectPeer();
        ASSERT_TRUE(harness::sendBytes(peer.get(), harness::kRequest));
        EXPECT_EQ(harness::receiveUntilClosed(peer.get()), "");
        harness::expectServed(server);
    }
    EXPECT_TRUE(harness::running(server));
    stop(server);
    // Each wait for room had the peer limit, none was without one.
    EXPECT_EQ(tracedCalls("poll([{fd=4, events=POLLOUT}], 1, 10000)"), 2) << traceText();
    EXPECT_EQ(tracedCalls("poll([{fd=4, events=POLLOUT}]"), 2) << traceText();
}

TEST_F(Server, InterruptedWaitForRoomGoesOnWithTheTimeLeft) {
    SKIP_UNDER_LAUNCHER("strace cannot trace through the emulator");
    // The first send finds the socket full, and the wait for room (the
    // second poll, after the one at start) is interrupted after half a
    // second: the wait made again has what is left of the peer limit,
    // neither all of it nor no limit.
    Child& server = start(harness::underStrace(
        SERVER_PROGRAM,
        {"trace=poll,sendto", "inject=sendto:error=EAGAIN:when=1", "inject=poll:error=EINTR:delay_enter=500000:when=2"},
        traceFile()));
    EXPECT_EQ(exchange(harness::kRequest), harness::zeroPadded(harness::kRequest));
    harness::expectServed(server);
    stop(server);
    const std::string wait = "poll([{fd=4, events=POLLOUT}], 1, ";
    std::vector<int> limits;
    std::istringstream lines(traceText());
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with(wait)) limits.push_back(std::stoi(line.substr(wait.size())));
    }
    ASSERT_EQ(limits.size(), 2u) << traceText();
    EXPECT_EQ(limits[0], 10'000);
    EXPECT_GE(limits[1], 1) << traceText();
    EXPECT_LE(limits[1], 9'500) << traceText();
}

class BrokenStdout : public Server, public ::testing::WithParamInterface<harness::SigpipeCase> {};

TEST_P(BrokenStdout, EndsTheServerBySigpipe) {
    Child& server = launch(GetParam().launch());
    expectKilledBy(server, SIGPIPE);
}

INSTANTIATE_TEST_SUITE_P(SigpipeAtStart, BrokenStdout, ::testing::ValuesIn(harness::kSigpipeCases),
                         harness::CaseName());

struct ClosedStdioCase {
    const char* name;
    bool stdinClosed;
    bool stderrClosed;
    bool withoutDevNull;
};

class ClosedStdio : public Server, public ::testing::WithParamInterface<ClosedStdioCase> {};

TEST_P(ClosedStdio, KeepsTheServersLinesOffTheConnections) {
    harness::Launch how;
    if (GetParam().withoutDevNull) {
        SKIP_UNDER_LAUNCHER("strace cannot trace through the emulator");
        if (!namespaced_) GTEST_SKIP() << "needs a mount namespace";
        how = harness::underStrace(SERVER_PROGRAM, {"trace=" + harness::kOpen.names() + ",listen"}, traceFile());
        how.withoutDevNull = true;
    }
    how.closedStdin = GetParam().stdinClosed;
    how.closedStdout = true;
    how.closedStderr = GetParam().stderrClosed;
    Child& server = launch(how);
    if (GetParam().withoutDevNull) {
        // Nothing can hold descriptor 1 but the listener then: the server
        // stops at once instead.
        expectExitStatus(server, 1);
        // It found descriptor 1 closed (under strace too) and tried to fill it.
        EXPECT_EQ(tracedCalls(harness::kOpen, "\"/dev/null\", O_RDWR)"), 1) << traceText();
        EXPECT_EQ(tracedCalls("listen("), 0) << traceText();
        return;
    }
    ASSERT_TRUE(harness::awaitListener()) << harness::describeStatus(harness::waitExit(server, 0).value_or(-1));
    // Each standard descriptor closed at start is /dev/null now: the
    // listener took none of them.
    const bool closedAtStart[] = {GetParam().stdinClosed, true, GetParam().stderrClosed};
    for (int fd = 0; fd <= 2; ++fd) {
        if (!closedAtStart[fd]) continue;
        std::error_code error;
        const std::filesystem::path link =
            std::filesystem::read_symlink("/proc/" + std::to_string(server.pid) + "/fd/" + std::to_string(fd), error);
        EXPECT_EQ(link, "/dev/null") << "descriptor " << fd << ": " << error.message();
    }
    // Exactly the echo block: no status text ahead of it or after it.
    EXPECT_EQ(exchange(harness::kRequest), harness::zeroPadded(harness::kRequest));

    // A peer that sends and resets while the server is held, so that every
    // write the server makes for it finds the connection reset.
    harness::suspend(server);
    tcp::UniqueFd resetter = harness::connectPeer();
    ASSERT_TRUE(harness::sendBytes(resetter.get(), harness::kRequest));
    harness::resetAndClose(std::move(resetter));
    harness::resume(server);

    EXPECT_EQ(exchange("next"), harness::zeroPadded("next"));
    EXPECT_TRUE(harness::running(server));
}

INSTANTIATE_TEST_SUITE_P(AtStart, ClosedStdio,
                         ::testing::Values(ClosedStdioCase{"Stdout", false, false, false},
                                           ClosedStdioCase{"StdinAndStdout", true, false, false},
                                           ClosedStdioCase{"StdoutAndStderr", false, true, false},
                                           ClosedStdioCase{"StdoutWithoutDevNull", false, false, true}),
                         harness::CaseName());

TEST_F(Server, RunningOutOfDescriptorsFromTheStartItRestsSilently) {
    SKIP_UNDER_LAUNCHER("reads the system call the server is in");
    // Standard input, output, error and the listener fill the limit, so
    // accepting fails with EMFILE, each time the server tries.
    harness::Launch how;
    how.maxOpenFiles = 4;
    Child& server = start(how);
    tcp::UniqueFd peer = harness::connectPeer();
    ASSERT_TRUE(peer);
    // Between tries it rests in a wait, and the peer waits in the kernel's
    // queue meanwhile.
    EXPECT_TRUE(harness::awaitCondition([&] { return harness::blockedIn(server.pid, harness::kAnyWait); }));
    EXPECT_EQ(harness::acceptQueue(), 1);
    EXPECT_TRUE(harness::running(server));
    stop(server);
    EXPECT_EQ(harness::readRest(server), "");
}

TEST_F(Server, RunningOutOfDescriptorsItRestsAndAcceptsOnceThereIsRoom) {
    SKIP_UNDER_LAUNCHER("lowers the server's descriptor limit and reads the system call it is in");
    Child& server = start();
    // The accept that the server waits in holds its descriptor already, so
    // the soft limit is lowered only once it waits there.
    ASSERT_TRUE(harness::awaitCondition([&] { return harness::blockedIn(server.pid, harness::kAccept); }));
    rlimit limit{};
    ASSERT_EQ(prlimit(server.pid, RLIMIT_NOFILE, nullptr, &limit), 0);
    // Standard input, output, error and the listener fill it.
    const rlimit lowered{4, limit.rlim_max};
    ASSERT_EQ(prlimit(server.pid, RLIMIT_NOFILE, &lowered, nullptr), 0);
    EXPECT_EQ(exchange("first"), harness::zeroPadded("first"));
    harness::expectServed(server);

    // The next accept fails with EMFILE: the server rests, tries again, and
    // the peer waits in the kernel's queue until there is room.
    tcp::UniqueFd peer = harness::connectPeer();
    ASSERT_TRUE(harness::sendBytes(peer.get(), "second"));
    EXPECT_TRUE(harness::awaitCondition([&] { return harness::blockedIn(server.pid, harness::kAnyWait); }));
    EXPECT_EQ(harness::acceptQueue(), 1);
    ASSERT_EQ(prlimit(server.pid, RLIMIT_NOFILE, &limit, nullptr), 0);
    EXPECT_EQ(harness::receiveUntilClosed(peer.get()), harness::zeroPadded("second"));
    harness::expectServed(server);
    EXPECT_TRUE(harness::running(server));
}

// The times, in seconds, at which the calls to accept in a trace made with
// strace -ttt (each line begins with its time) were made.
std::vector<double> acceptTimes(const std::string& trace) {
    std::vector<double> times;
    std::istringstream lines(trace);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t space = line.find(' ');
        if (space != std::string::npos && harness::kAccept.matches(std::string_view(line).substr(space + 1))) {
            times.push_back(std::stod(line.substr(0, space)));
        }
    }
    return times;
}

TEST_F(Server, RestsAMomentAfterEachFailedAcceptThenAcceptsAgain) {
    SKIP_UNDER_LAUNCHER("traces the server's calls");
    // Five accepts in a row fail; a peer that connects meanwhile waits in
    // the kernel's queue and is served by the first that succeeds.
    constexpr int kFailures = 5;
    harness::Launch how =
        harness::underStrace(SERVER_PROGRAM, {"trace=accept4", "inject=accept4:error=ENOBUFS:when=1..5"}, traceFile());
    how.argv.insert(how.argv.begin() + 1, "-ttt");
    Child& server = start(how);
    EXPECT_EQ(exchange(harness::kRequest), harness::zeroPadded(harness::kRequest));
    harness::expectServed(server);
    stop(server);
    const std::vector<double> times = acceptTimes(traceText());
    ASSERT_GT(times.size(), static_cast<std::size_t>(kFailures)) << traceText();
    // The rest is 200 ms, less a millisecond that the clock's reading in
    // whole milliseconds may take off; more is the machine's load.
    for (std::size_t i = 1; i <= kFailures; ++i) {
        const double gap = times[i] - times[i - 1];
        EXPECT_GE(gap, 0.198) << "accept " << i + 1 << "\n" << traceText();
        EXPECT_LE(gap, 0.700) << "accept " << i + 1 << "\n" << traceText();
    }
}

struct CallCase {
    const char* name;
    const char* injection;
    bool stops;
};

class CallFails : public Server, public ::testing::WithParamInterface<CallCase> {};

TEST_P(CallFails, StopsTheServerOnlyWhenAcceptingFailsForGood) {
    SKIP_UNDER_LAUNCHER("strace cannot trace through the emulator");
    Child& server = start(harness::underStrace(SERVER_PROGRAM, {GetParam().injection}, traceFile()));
    if (GetParam().stops) {
        expectExitStatus(server, 1);
        EXPECT_EQ(harness::readRest(server), "");
    } else {
        for (const char* request : {"first", "second"}) {
            EXPECT_EQ(exchange(request), harness::zeroPadded(request));
            harness::expectServed(server);
        }
        stop(server);
    }
    EXPECT_NE(traceText().find("(INJECTED)"), std::string::npos) << "nothing was injected";
}

// An aborted connection or an interrupted accept is passed over; an
// interrupted receive or send is made again, and so is an interrupted check
// of the standard descriptors at start. A failure to accept that says
// nothing about the listener passes: the server rests a moment and accepts
// again. One that says the listener is broken ends the server.
INSTANTIATE_TEST_SUITE_P(
    Injected, CallFails,
    ::testing::Values(CallCase{"AcceptAborted", "inject=accept4:error=ECONNABORTED:when=1", false},
                      CallCase{"AcceptInterrupted", "inject=accept4:error=EINTR:when=1", false},
                      CallCase{"AcceptNoBuffers", "inject=accept4:error=ENOBUFS:when=1", false},
                      CallCase{"AcceptNoMemory", "inject=accept4:error=ENOMEM:when=1", false},
                      CallCase{"AcceptOutOfDescriptors", "inject=accept4:error=EMFILE:when=1", false},
                      CallCase{"AcceptSystemOutOfDescriptors", "inject=accept4:error=ENFILE:when=1", false},
                      CallCase{"AcceptNotPermitted", "inject=accept4:error=EPERM:when=1", false},
                      CallCase{"AcceptProtocolError", "inject=accept4:error=EPROTO:when=1", false},
                      CallCase{"AcceptWouldBlock", "inject=accept4:error=EAGAIN:when=1", false},
                      CallCase{"AcceptBadDescriptor", "inject=accept4:error=EBADF:when=1", true},
                      CallCase{"AcceptNotASocket", "inject=accept4:error=ENOTSOCK:when=1", true},
                      CallCase{"AcceptInvalid", "inject=accept4:error=EINVAL:when=1", true},
                      CallCase{"AcceptNotSupported", "inject=accept4:error=EOPNOTSUPP:when=1", true},
                      CallCase{"AcceptBadAddress", "inject=accept4:error=EFAULT:when=1", true},
                      CallCase{"StartUpCheckInterrupted", "inject=poll:error=EINTR:when=1", false},
                      CallCase{"ReceiveInterrupted", "inject=recvfrom:error=EINTR:when=1", false},
                      CallCase{"SendInterrupted", "inject=sendto:error=EINTR:when=1", false}),
    harness::CaseName());

}  // namespace
