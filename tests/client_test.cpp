// The real client against stand-in servers that the test scripts, each in a
// network namespace of the test's own.

#include "harness.hpp"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

using harness::Child;
using harness::kConnectedLine;
using harness::kRequest;

class Client : public harness::IsolatedTest {
protected:
    Child& launch(harness::Launch how = {}) { return launchProgram(CLIENT_PROGRAM, std::move(how)); }

    // Accepts the client's connection on the stand-in's listener.
    static tcp::UniqueFd acceptClient(int listener) {
        tcp::UniqueFd conn(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
        EXPECT_TRUE(conn) << "accept failed";
        return conn;
    }

    // The client's whole output after an exchange whose reply is reply.
    static std::string expectedOutput(std::string_view reply) {
        return kConnectedLine + "\n" + harness::zeroPadded(reply) + "\n";
    }

    // A trace file of the test's own, removed when the test ends.
    std::string traceFile() {
        trace_ = "/tmp/client-trace-" + std::to_string(getpid()) + ".txt";
        return trace_;
    }

    // How many times the traced client made the call named.
    int tracedCalls(const std::string& call) const {
        std::ifstream file(trace_);
        std::string line;
        int count = 0;
        while (std::getline(file, line)) {
            if (line.rfind(call + "(", 0) == 0) ++count;
        }
        return count;
    }

    void TearDown() override {
        IsolatedTest::TearDown();
        if (!trace_.empty()) unlink(trace_.c_str());
    }

    std::string trace_;
};

TEST_F(Client, ExchangesWithAnEchoingPeer) {
    tcp::UniqueFd listener = harness::listenPeer();
    Child& client = launch();
    tcp::UniqueFd conn = acceptClient(listener.get());
    EXPECT_EQ(harness::receiveExactly(conn.get(), kRequest.size()), kRequest);
    ASSERT_TRUE(harness::sendBytes(conn.get(), harness::zeroPadded(kRequest)));
    EXPECT_EQ(harness::readRest(client), expectedOutput(kRequest));
    expectExitStatus(client, 0);
    // Nothing followed the request: no terminator, no line end.
    EXPECT_EQ(harness::receiveUntilClosed(conn.get()), "");
}

TEST_F(Client, NothingListeningIsReportedOnce) {
    Child& client = launch();
    const std::string output = harness::readRest(client);
    EXPECT_TRUE(output == "dial tcp 127.0.0.1:12000: getsockopt: connection refused\n" ||
                output == "dial tcp 127.0.0.1:12000: connect: connection refused\n")
        << output;
    expectExitStatus(client, 1);
}

TEST_F(Client, PrintsOnlyThePartOfTheReplyThatTheReadTook) {
    tcp::UniqueFd listener = harness::listenPeer();
    Child& client = launch();
    tcp::UniqueFd conn = acceptClient(listener.get());
    EXPECT_EQ(harness::receiveExactly(conn.get(), kRequest.size()), kRequest);
    ASSERT_TRUE(harness::sendBytes(conn.get(), "first part"));
    // The second part is offered only once the client has printed and ended.
    EXPECT_EQ(harness::readRest(client), expectedOutput("first part"));
    expectExitStatus(client, 0);
    send(conn.get(), "second part", 11, MSG_NOSIGNAL);
}

struct EndCase {
    const char* name;
    bool reset;
};

class PeerEnds : public Client, public ::testing::WithParamInterface<EndCase> {};

TEST_P(PeerEnds, WithoutReplyingGivesAnAllZeroLine) {
    tcp::UniqueFd listener = harness::listenPeer();
    Child& client = launch();
    tcp::UniqueFd conn = acceptClient(listener.get());
    EXPECT_EQ(harness::receiveExactly(conn.get(), kRequest.size()), kRequest);
    if (GetParam().reset) {
        harness::resetAndClose(std::move(conn));
    } else {
        conn.reset();
    }
    EXPECT_EQ(harness::readRest(client), expectedOutput(""));
    expectExitStatus(client, 0);
}

INSTANTIATE_TEST_SUITE_P(Ways, PeerEnds, ::testing::Values(EndCase{"Closes", false}, EndCase{"Resets", true}),
                         harness::CaseName());

TEST_F(Client, ConnectsAtOnceToABusyServerAndWaitsForItsTurn) {
    tcp::UniqueFd listener = harness::listenPeer();
    Child& client = launch();
    // Not accepted yet: the kernel completed the handshake on its own.
    EXPECT_EQ(harness::readLine(client), kConnectedLine);
    tcp::UniqueFd conn = acceptClient(listener.get());
    EXPECT_EQ(harness::receiveExactly(conn.get(), kRequest.size()), kRequest);
    ASSERT_TRUE(harness::sendBytes(conn.get(), harness::zeroPadded("late")));
    EXPECT_EQ(harness::readRest(client), harness::zeroPadded("late") + "\n");
    expectExitStatus(client, 0);
}

class BrokenStdout : public Client, public ::testing::WithParamInterface<bool> {};

TEST_P(BrokenStdout, EndsTheClientBySigpipe) {
    tcp::UniqueFd listener = harness::listenPeer();
    harness::Launch how;
    how.brokenStdout = true;
    if (GetParam()) how.ignoredSignals = {SIGPIPE};
    Child& client = launch(how);
    expectKilledBy(client, SIGPIPE);
}

INSTANTIATE_TEST_SUITE_P(SigpipeAtStart, BrokenStdout, ::testing::Values(false, true),
                         harness::sigpipeCaseName);

class Signals : public Client, public ::testing::WithParamInterface<harness::SignalCase> {};

TEST_P(Signals, EndTheWaitingClientByDefaultActionUnlessInheritedIgnored) {
    tcp::UniqueFd listener = harness::listenPeer();
    harness::Launch how;
    if (GetParam().ignoredAtStart) how.ignoredSignals = {GetParam().sig};
    Child& client = launch(how);
    tcp::UniqueFd conn = acceptClient(listener.get());
    EXPECT_EQ(harness::readLine(client), kConnectedLine);
    EXPECT_EQ(harness::receiveExactly(conn.get(), kRequest.size()), kRequest);
    // The client now waits for its reply.
    ASSERT_EQ(kill(client.pid, GetParam().sig), 0);
    if (GetParam().ends) {
        expectKilledBy(client, GetParam().sig);
        EXPECT_EQ(harness::readRest(client), "");
        return;
    }
    ASSERT_TRUE(harness::sendBytes(conn.get(), harness::zeroPadded(kRequest)));
    EXPECT_EQ(harness::readRest(client), harness::zeroPadded(kRequest) + "\n");
    expectExitStatus(client, 0);
}

INSTANTIATE_TEST_SUITE_P(Dispositions, Signals, ::testing::ValuesIn(harness::kSignalCases), harness::CaseName());

struct DialFailure {
    const char* name;
    const char* injection;
    const char* line;
};

class DialFails : public Client, public ::testing::WithParamInterface<DialFailure> {};

TEST_P(DialFails, NamesTheFailingCall) {
    tcp::UniqueFd listener = harness::listenPeer();  // there, but never reached
    Child& client = launch(harness::underStrace(CLIENT_PROGRAM, {GetParam().injection}));
    EXPECT_EQ(harness::readRest(client), std::string(GetParam().line) + "\n");
    expectExitStatus(client, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Injected, DialFails,
    ::testing::Values(DialFailure{"Refused", "inject=connect:error=ECONNREFUSED",
                                  "dial tcp 127.0.0.1:12000: connect: connection refused"},
                      DialFailure{"Unreachable", "inject=connect:error=ENETUNREACH",
                                  "dial tcp 127.0.0.1:12000: connect: network is unreachable"},
                      DialFailure{"NoDescriptors", "inject=socket:error=EMFILE",
                                  "dial tcp 127.0.0.1:12000: socket: too many open files"},
                      DialFailure{"PendingError", "inject=getsockopt:error=ENOBUFS",
                                  "dial tcp 127.0.0.1:12000: getsockopt: no buffer space available"}),
    harness::CaseName());

struct RetryCase {
    const char* name;
    const char* injection;
    int connects;
};

class FreshAttempt : public Client, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(FreshAttempt, IsMadeAfterAFirstAttemptThatCannotBeUsed) {
    tcp::UniqueFd listener = harness::listenPeer(4);
    Child& client = launch(
        harness::underStrace(CLIENT_PROGRAM, {"trace=connect,getsockname,getpeername", GetParam().injection}, traceFile()));
    // A dropped first attempt may have reached the stand-in: it takes
    // connections until one brings the request.
    tcp::UniqueFd conn;
    for (int attempt = 0; attempt < 3; ++attempt) {
        conn = acceptClient(listener.get());
        if (harness::receiveExactly(conn.get(), kRequest.size()) == kRequest) break;
        conn.reset();
    }
    ASSERT_TRUE(conn) << "no attempt brought the request";
    ASSERT_TRUE(harness::sendBytes(conn.get(), harness::zeroPadded(kRequest)));
    EXPECT_EQ(harness::readRest(client), expectedOutput(kRequest));
    expectExitStatus(client, 0);
    EXPECT_EQ(tracedCalls("connect"), GetParam().connects);
}

INSTANTIATE_TEST_SUITE_P(
    Guard, FreshAttempt,
    ::testing::Values(RetryCase{"AddressNotAvailable", "inject=connect:error=EADDRNOTAVAIL:when=1", 2},
                      RetryCase{"AddressNotAvailableTwice", "inject=connect:error=EADDRNOTAVAIL:when=1..2", 3},
                      RetryCase{"LocalAddressUnreadable", "inject=getsockname:error=ENOBUFS:when=1", 2},
                      RetryCase{"RemoteAddressUnreadable", "inject=getpeername:error=ENOTCONN:when=1", 2}),
    harness::CaseName());

TEST_F(Client, GivesUpAfterThreeAttempts) {
    Child& client = launch(harness::underStrace(
        CLIENT_PROGRAM, {"trace=connect", "inject=connect:error=EADDRNOTAVAIL"}, traceFile()));
    EXPECT_EQ(harness::readRest(client), "dial tcp 127.0.0.1:12000: connect: cannot assign requested address\n");
    expectExitStatus(client, 1);
    EXPECT_EQ(tracedCalls("connect"), 3);
}

TEST_F(Client, DetectsAConnectionToItself) {
    if (!namespaced_) GTEST_SKIP() << "needs a network namespace";
    // With 12000 as the only local port and nothing listening, the first
    // attempt connects the socket to itself. The guard drops it; the port is
    // then held by the dropped connection, so the later attempts fail.
    std::ofstream("/proc/sys/net/ipv4/ip_local_port_range") << "12000 12000\n";
    Child& client = launch(harness::underStrace(CLIENT_PROGRAM, {"trace=connect,getpeername"}, traceFile()));
    EXPECT_EQ(harness::readRest(client), "dial tcp 127.0.0.1:12000: connect: cannot assign requested address\n");
    expectExitStatus(client, 1);
    EXPECT_EQ(tracedCalls("connect"), 3);
    std::ifstream trace(trace_);
    std::stringstream text;
    text << trace.rdbuf();
    EXPECT_NE(text.str().find("getpeername(3, {sa_family=AF_INET, sin_port=htons(12000)"), std::string::npos)
        << text.str();
}

}  // namespace
