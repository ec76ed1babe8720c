// The real client against stand-in servers that the test scripts, each in a
// network namespace of the test's own.

#include "harness.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using harness::Child;
using harness::kConnectedLine;
using harness::kRequest;

class Client : public harness::IsolatedTest {
protected:
    Child& launch(harness::Launch how = {}) { return launchProgram(CLIENT_PROGRAM, std::move(how)); }

    // Accepts the client's connection on the stand-in's listener; empty,
    // with its output in the failure, if the client ends first.
    static tcp::UniqueFd acceptClient(int listener, Child& client) {
        pollfd waits[2] = {{listener, POLLIN, 0}, {client.exited.get(), POLLIN, 0}};
        while (poll(waits, 2, harness::kPromptMs) < 0 && errno == EINTR) {
        }
        if ((waits[0].revents & POLLIN) == 0) {
            ADD_FAILURE() << "no connection; the client printed: " << harness::readRest(client, 0);
            return {};
        }
        tcp::UniqueFd conn(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
        EXPECT_TRUE(conn) << "accept failed";
        return conn;
    }
};

// The labels of the client's calls on its connection and its standard
// output, in the order it made them: "nodelay" for TCP_NODELAY set to 1,
// "request" for the send of the request, "connected" and "echo" for the two
// lines. A call on a descriptor other than the request's connection is
// marked "elsewhere".
std::string connectionSteps(const std::string& trace) {
    std::vector<std::pair<std::string, std::string>> steps;  // label, descriptor
    std::string connection;
    std::istringstream lines(trace);
    for (std::string line; std::getline(lines, line);) {
        // "CALL(FD, ...": the first argument.
        const std::size_t open = line.find('(');
        const std::string fd = open == std::string::npos ? "" : line.substr(open + 1, line.find(',') - open - 1);
        if (harness::setsNoDelay(line)) {
            steps.emplace_back("nodelay", fd);
        } else if (line.starts_with("sendto(") && line.find("\"echo data") != std::string::npos) {
            steps.emplace_back("request", fd);
            connection = fd;
        } else if (line.starts_with("write(1,") || line.starts_with("writev(1,")) {
            steps.emplace_back(line.find("\"127.0.0.1\"") != std::string::npos ? "connected" : "echo", fd);
        }
    }
    std::string text;
    for (const auto& [label, fd] : steps) {
        if (!text.empty()) text += ' ';
        text += fd == "1" || fd == connection ? label : "elsewhere";
    }
    return text;
}

struct ReplyCase {
    const char* name;
    std::string reply;  // in one send, which the client's one read takes whole
};

class Reply : public Client, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(Reply, IsPrintedAsTheWholeBufferAfterTheConnectedLine) {
    SKIP_UNDER_LAUNCHER("strace cannot trace through the emulator");
    tcp::UniqueFd listener = harness::listenPeer();
    Child& client = launch(harness::underStrace(CLIENT_PROGRAM, {"trace=setsockopt,sendto,write,writev"}, traceFile()));
    tcp::UniqueFd conn = acceptClient(listener.get(), client);
    EXPECT_EQ(harness::receiveExactly(conn.get(), kRequest.size()), kRequest);
    ASSERT_TRUE(harness::sendBytes(conn.get(), GetParam().reply));
    EXPECT_EQ(harness::readRest(client), harness::clientOutput(GetParam().reply));
    expectExitStatus(client, 0);
    // Nothing followed the request: no terminator, no line end.
    EXPECT_EQ(harness::receiveUntilClosed(conn.get()), "");
    // Each of the two lines went out in one write; TCP_NODELAY was set on
    // the connection before anything else, and the connected line printed
    // before the request went out.
    EXPECT_EQ(tracedCalls("write(1,") + tracedCalls("writev(1,"), 2) << traceText();
    EXPECT_EQ(connectionSteps(traceText()), "nodelay connected request echo") << traceText();
}

// 1024 bytes, none of them zero, so that every byte the read leaves out
// shows.
std::string fullBlock() {
    std::string bytes(1024, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 26);
    return bytes;
}

INSTANTIATE_TEST_SUITE_P(FromThePeer, Reply,
                         ::testing::Values(ReplyCase{"Echo", harness::zeroPadded(kRequest)},
                                           ReplyCase{"FullBlock", fullBlock()}),
                         harness::CaseName());

TEST_F(Client, NothingListeningIsReportedOnce) {
    SKIP_UNDER_LAUNCHER("strace cannot trace through the emulator");
    // On loopback the connect is under way when it returns: the kernel
    // answers the SYN with a reset only once the call has let go of the
    // socket. So the refusal is the socket's pending error, and the line
    // names getsockopt. (A connect refused at once is DialFails/Refused.)
    Child& client = launch(harness::underStrace(CLIENT_PROGRAM, {"trace=connect"}, traceFile()));
    EXPECT_EQ(harness::readRest(client), "dial tcp 127.0.0.1:12000: getsockopt: connection refused\n");
    expectExitStatus(client, 1);
    EXPECT_EQ(tracedCalls("connect("), 1) << traceText();
    EXPECT_NE(traceText().find(" = -1 EINPROGRESS"), std::string::npos) << traceText();
}

TEST_F(Client, PrintsOnlyThePartOfTheReplyThatTheReadTook) {
    tcp::UniqueFd listener = harness::listenPeer();
    Child& client = launch();
    tcp::UniqueFd conn = acceptClient(listener.get(), client);
    EXPECT_EQ(harness::receiveExactly(conn.get(), kRequest.size()), kRequest);
    ASSERT_TRUE(harness::sendBytes(conn.get(), "first part"));
    // The second part is offered only once the client has printed and ended.
    EXPECT_EQ(harness::readRest(client), harness::clientOutput("first part"));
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
    tcp::UniqueFd conn = acceptClient(listener.get(), client);
    EXPECT_EQ(harness::receiveExactly(conn.get(), kRequest.size()), kRequest);
    if (GetParam().reset) {
        harness::resetAndClose(std::move(conn));
    } else {
        conn.reset();
    }
    EXPECT_EQ(harness::readRest(client), harness::clientOutput(""));
    expectExitStatus(client, 0);
}

INSTANTIATE_TEST_SUITE_P(Ways, PeerEnds, ::testing::Values(EndCase{"Closes", false}, EndCase{"Resets", true}),
                         harness::CaseName());

TEST_F(Client, ConnectsAtOnceToABusyServerAndWaitsForItsTurn) {
    tcp::UniqueFd listener = harness::listenPeer();
    Child& client = launch();
    // Not accepted yet: the kernel completed the handshake on its own.
    EXPECT_EQ(harness::readLine(client), kConnectedLine);
    tcp::UniqueFd conn = acceptClient(listener.get(), client);
    EXPECT_EQ(harness::receiveExactly(conn.get(), kRequest.size()), kRequest);
    ASSERT_TRUE(harness::sendBytes(conn.get(), harness::zeroPadded("late")));
    EXPECT_EQ(harness::readRest(client), harness::zeroPadded("late") + "\n");
    expectExitStatus(client, 0);
}

TEST_F(Client, WaitsForTheReplyWithNoTimeLimit) {
    tcp::UniqueFd listener = harness::listenPeer();
    Child& client = launch();
    tcp::UniqueFd conn = acceptClient(listener.get(), client);
    EXPECT_EQ(harness::readLine(client), kConnectedLine);
    EXPECT_EQ(harness::receiveExactly(conn.get(), kRequest.size()), kRequest);
    // A stand-in slower than any peer limit: after 11 s the client is still
    // waiting, and the late reply is what it prints.
    EXPECT_FALSE(harness::waitExit(client, 11'000).has_value()) << "the client stopped waiting";
    ASSERT_TRUE(harness::sendBytes(conn.get(), harness::zeroPadded("late reply")));
    EXPECT_EQ(harness::readRest(client), harness::zeroPadded("late reply") + "\n");
    expectExitStatus(client, 0);
}

class BrokenStdout : public Client, public ::testing::WithParamInterface<harness::SigpipeCase> {};

TEST_P(BrokenStdout, EndsTheClientBySigpipe) {
    tcp::UniqueFd listener = harness::listenPeer();
    Child& client = launch(GetParam().launch());
    expectKilledBy(client, SIGPIPE);
}

INSTANTIATE_TEST_SUITE_P(SigpipeAtStart, BrokenStdout, ::testing::ValuesIn(harness::kSigpipeCases),
                         harness::CaseName());

// The client started as the first process of a PID namespace of its own, as
// in a container with no init, where the kernel drops any signal left at its
// default action.
class FirstProcess : public Client {
protected:
    Child& launchFirst(harness::Launch how) {
        how.firstProcess = true;
        Child& client = launch(std::move(how));
        EXPECT_TRUE(harness::statusField(client.pid, "NSpid").ends_with("\t1")) << "not pid 1";
        return client;
    }
};

class FirstProcessBrokenStdout : public FirstProcess, public ::testing::WithParamInterface<harness::SigpipeCase> {};

TEST_P(FirstProcessBrokenStdout, EndsTheClientWithTheStatusOfSigpipe) {
    SKIP_UNDER_LAUNCHER("the emulator would be the first process");
    if (!namespaced_) GTEST_SKIP() << "needs a PID namespace";
    tcp::UniqueFd listener = harness::listenPeer();
    Child& client = launchFirst(GetParam().launch());
    expectExitStatus(client, 128 + SIGPIPE);
}

INSTANTIATE_TEST_SUITE_P(SigpipeAtStart, FirstProcessBrokenStdout, ::testing::ValuesIn(harness::kSigpipeCases),
                         harness::CaseName());

class FirstProcessSignals : public FirstProcess, public ::testing::WithParamInterface<harness::SignalCase> {};

TEST_P(FirstProcessSignals, EndTheWaitingClientWithTheSignalsStatusUnlessInheritedIgnored) {
    SKIP_UNDER_LAUNCHER("the emulator would be the first process");
    if (!namespaced_) GTEST_SKIP() << "needs a PID namespace";
    tcp::UniqueFd listener = harness::listenPeer();
    Child& client = launchFirst(GetParam().launch());
    tcp::UniqueFd conn = acceptClient(listener.get(), client);
    EXPECT_EQ(harness::readLine(client), kConnectedLine);
    EXPECT_EQ(harness::receiveExactly(conn.get(), kRequest.size()), kRequest);
    // The client now waits for its reply; the signal comes from outside its
    // namespace, where the kernel drops a default action all the same.
    ASSERT_EQ(kill(client.pid, GetParam().sig), 0);
    if (GetParam().ends) {
        expectExitStatus(client, 128 + GetParam().sig);
        EXPECT_EQ(harness::readRest(client), "");
        return;
    }
    ASSERT_TRUE(harness::sendBytes(conn.get(), harness::zeroPadded(kRequest)));
    EXPECT_EQ(harness::readRest(client), harness::zeroPadded(kRequest) + "\n");
    expectExitStatus(client, 0);
}

INSTANTIATE_TEST_SUITE_P(Dispositions, FirstProcessSignals, ::testing::ValuesIn(harness::kSignalCases),
                         harness::CaseName());

// A standard output that takes no more, or no more than the connected line
// and part of the echo line; the exchange is still made.
struct UnwritableCase {
    const char* name;
    // 0: /dev/full, where every write fails (ENOSPC); else a file of the
    // test's own under this RLIMIT_FSIZE (EFBIG past it).
    long fileSizeLimit;
};

class UnwritableStdout : public Client, public ::testing::WithParamInterface<UnwritableCase> {};

TEST_P(UnwritableStdout, EndsTheClientWithStatus1) {
    const long limit = GetParam().fileSizeLimit;
    // traceFile(): a fresh file of the test's own, read back by traceText().
    const std::string path = limit == 0 ? "/dev/full" : traceFile();
    harness::Launch how;
    how.argv = {"/usr/bin/prlimit", "--fsize=" + (limit == 0 ? std::string("unlimited") : std::to_string(limit))};
    how.argv.insert(how.argv.end(), {"/bin/bash", "-c", R"(exec "$@" >"$0")", path});
    const std::vector<std::string> client = harness::programCommand(CLIENT_PROGRAM);
    how.argv.insert(how.argv.end(), client.begin(), client.end());
    // So that the write past the limit fails instead of ending the client.
    how.ignoredSignals = {SIGXFSZ};
    tcp::UniqueFd listener = harness::listenPeer();
    Child& started = launch(how);
    tcp::UniqueFd conn = acceptClient(listener.get(), started);
    EXPECT_EQ(harness::receiveExactly(conn.get(), kRequest.size()), kRequest);
    ASSERT_TRUE(harness::sendBytes(conn.get(), harness::zeroPadded(kRequest)));
    expectExitStatus(started, 1);
    if (limit > 0) {
        EXPECT_EQ(traceText(), harness::clientOutput().substr(0, static_cast<std::size_t>(limit)));
    }
}

INSTANTIATE_TEST_SUITE_P(Outputs, UnwritableStdout,
                         ::testing::Values(UnwritableCase{"Full", 0},
                                           // The connected line and 63 bytes of the echo line.
                                           UnwritableCase{"EchoLinePastTheFileSizeLimit", 100},
                                           UnwritableCase{"ConnectedLinePastTheFileSizeLimit", 20}),
                         harness::CaseName());

TEST_F(Client, WaitsForRoomOnANonBlockingOutputAndWritesEveryByte) {
    SKIP_UNDER_LAUNCHER("reads the client's memory in /proc");
    // A pipe that the parent left non-blocking, with 96 bytes free: the
    // connected line fits, the 1025-byte echo line does not until the pipe
    // is drained, late.
    const std::string prefill(4096 - 96, 'x');
    harness::Launch how;
    how.stdoutPipeSize = 4096;
    how.stdoutPrefill = prefill;
    how.nonBlockingStdout = true;
    tcp::UniqueFd listener = harness::listenPeer();
    Child& client = launch(how);
    tcp::UniqueFd conn = acceptClient(listener.get(), client);
    EXPECT_EQ(harness::receiveExactly(conn.get(), kRequest.size()), kRequest);
    ASSERT_TRUE(harness::sendBytes(conn.get(), harness::zeroPadded(kRequest)));
    EXPECT_TRUE(
        harness::awaitCondition([&] { return harness::waitsToWrite(client.pid, 1) || !harness::running(client); }));
    EXPECT_TRUE(harness::running(client)) << "the client did not wait for room";
    const std::string output = harness::readRest(client);
    ASSERT_TRUE(output.starts_with(prefill)) << output.size() << " bytes";
    EXPECT_EQ(output.substr(prefill.size()), harness::clientOutput());
    EXPECT_EQ(output.size() - prefill.size(), 1062u);
    expectExitStatus(client, 0);
}

class Signals : public Client, public ::testing::WithParamInterface<harness::SignalCase> {};

TEST_P(Signals, EndTheWaitingClientByDefaultActionUnlessInheritedIgnored) {
    tcp::UniqueFd listener = harness::listenPeer();
    Child& client = launch(GetParam().launch());
    tcp::UniqueFd conn = acceptClient(listener.get(), client);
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
    // Only EADDRNOTAVAIL, addresses that cannot be read and a connection to
    // itself are retried.
    int connects;
};

class DialFails : public Client, public ::testing::WithParamInterface<DialFailure> {};

TEST_P(DialFails, NamesTheFailingCall) {
    SKIP_UNDER_LAUNCHER("strace cannot trace through the emulator");
    tcp::UniqueFd listener = harness::listenPeer();  // there, but never reached
    // A call is injected into only if it is traced too.
    const std::string injection = GetParam().injection;
    const std::string injected = injection.substr(7, injection.find(':') - 7);
    Child& client = launch(harness::underStrace(CLIENT_PROGRAM, {"trace=connect," + injected, injection}, traceFile()));
    EXPECT_EQ(harness::readRest(client), std::string(GetParam().line) + "\n");
    expectExitStatus(client, 1);
    EXPECT_EQ(tracedCalls("connect("), GetParam().connects) << traceText();
}

INSTANTIATE_TEST_SUITE_P(
    Injected, DialFails,
    ::testing::Values(DialFailure{"Refused", "inject=connect:error=ECONNREFUSED",
                                  "dial tcp 127.0.0.1:12000: connect: connection refused", 1},
                      DialFailure{"Unreachable", "inject=connect:error=ENETUNREACH",
                                  "dial tcp 127.0.0.1:12000: connect: network is unreachable", 1},
                      DialFailure{"NoDescriptors", "inject=socket:error=EMFILE",
                                  "dial tcp 127.0.0.1:12000: socket: too many open files", 0},
                      DialFailure{"PendingError", "inject=getsockopt:error=ENOBUFS",
                                  "dial tcp 127.0.0.1:12000: getsockopt: no buffer space available", 1},
                      // The wait for the connect (the poll after the one at
                      // start): only an interrupted one is made again.
                      DialFailure{"WaitFails", "inject=poll:error=ENOMEM:when=2",
                                  "dial tcp 127.0.0.1:12000: poll: cannot allocate memory", 1},
                      // A connection whose addresses cannot be read on every
                      // attempt is never used unchecked.
                      DialFailure{"LocalAddressNeverReadable", "inject=getsockname:error=ENOBUFS",
                                  "dial tcp 127.0.0.1:12000: getsockname: no buffer space available", 3},
                      DialFailure{"RemoteAddressNeverReadable", "inject=getpeername:error=ENOTCONN",
                                  "dial tcp 127.0.0.1:12000: getpeername: transport endpoint is not connected", 3}),
    harness::CaseName());

struct RetryCase {
    const char* name;
    const char* injection;
    int connects;
};

// Where a trace of socket and close shows a socket still open when the next
// one is made: "socket N still open"; empty when each was closed first.
std::string socketsLeftOpen(const std::string& trace) {
    std::string open;  // the descriptor of the last socket, while it is open
    std::string found;
    std::istringstream lines(trace);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("socket(")) {
            if (!open.empty()) found += "socket " + open + " still open; ";
            open = line.substr(line.rfind("= ") + 2);
        } else if (!open.empty() && line.starts_with("close(" + open + ")")) {
            open.clear();
        }
    }
    return found;
}

class DialGoesOn : public Client, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(DialGoesOn, PastAFaultThatDoesNotEndIt) {
    SKIP_UNDER_LAUNCHER("strace cannot trace through the emulator");
    tcp::UniqueFd listener = harness::listenPeer(4);
    Child& client = launch(harness::underStrace(
        CLIENT_PROGRAM, {"trace=socket,close,connect,poll,getsockname,getpeername", GetParam().injection},
        traceFile()));
    // A dropped first attempt may have reached the stand-in: it takes
    // connections until one brings the request.
    tcp::UniqueFd conn;
    for (int attempt = 0; attempt < 3; ++attempt) {
        conn = acceptClient(listener.get(), client);
        if (!conn) break;
        if (harness::receiveExactly(conn.get(), kRequest.size()) == kRequest) break;
        conn.reset();
    }
    ASSERT_TRUE(conn) << "no attempt brought the request";
    ASSERT_TRUE(harness::sendBytes(conn.get(), harness::zeroPadded(kRequest)));
    EXPECT_EQ(harness::readRest(client), harness::clientOutput(kRequest));
    expectExitStatus(client, 0);
    EXPECT_EQ(tracedCalls("connect("), GetParam().connects) << traceText();
    // An attempt given up is closed before the next one's socket is made,
    // so that its local port is free again.
    EXPECT_EQ(socketsLeftOpen(traceText()), "") << traceText();
    EXPECT_NE(traceText().find("(INJECTED)"), std::string::npos) << "nothing was injected";
}

// A first attempt that cannot be used is followed by a fresh one.
INSTANTIATE_TEST_SUITE_P(
    Guard, DialGoesOn,
    ::testing::Values(RetryCase{"AddressNotAvailable", "inject=connect:error=EADDRNOTAVAIL:when=1", 2},
                      RetryCase{"AddressNotAvailableTwice", "inject=connect:error=EADDRNOTAVAIL:when=1..2", 3},
                      RetryCase{"LocalAddressUnreadable", "inject=getsockname:error=ENOBUFS:when=1", 2},
                      RetryCase{"RemoteAddressUnreadable", "inject=getpeername:error=ENOTCONN:when=1", 2}),
    harness::CaseName());

// An interrupted connect goes on, and an interrupted wait for it (the second
// poll, after the one at start) is made again. The injected connect never
// reached the kernel: its socket is left unconnected, which the guard finds,
// so a second attempt connects.
INSTANTIATE_TEST_SUITE_P(Interrupted, DialGoesOn,
                         ::testing::Values(RetryCase{"Connect", "inject=connect:error=EINTR:when=1", 2},
                                           RetryCase{"Wait", "inject=poll:error=EINTR:when=2", 1},
                                           // The check of the standard descriptors at start.
                                           RetryCase{"StartUpCheck", "inject=poll:error=EINTR:when=1", 1}),
                         harness::CaseName());

TEST_F(Client, GivesUpAfterThreeAttempts) {
    SKIP_UNDER_LAUNCHER("strace cannot trace through the emulator");
    Child& client = launch(
        harness::underStrace(CLIENT_PROGRAM, {"trace=connect", "inject=connect:error=EADDRNOTAVAIL"}, traceFile()));
    EXPECT_EQ(harness::readRest(client), "dial tcp 127.0.0.1:12000: connect: cannot assign requested address\n");
    expectExitStatus(client, 1);
    EXPECT_EQ(tracedCalls("connect("), 3);
}

struct SelfCase {
    const char* name;
    const char* portRange;  // the namespace's ephemeral ports
    const char* injection;  // attempts that fail before one can connect
    int connects;
    const char* line;  // the client's line; null where the trace tells
};

// A connection to itself found on the last attempt stands for a refusal of
// the connect.
constexpr const char* kSelfRefused = "dial tcp 127.0.0.1:12000: connect: connection refused";

// The line of a client whose attempts were each refused or connected to
// itself, from its trace of connect and getsockopt: the last attempt's
// pending error is 0 when it connected (to itself), which the client reports
// as a refused connect; otherwise it is the refusal.
std::string refusalLine(const std::string& trace) {
    std::string lastError;
    std::istringstream lines(trace);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t at = line.find("SO_ERROR, [");
        if (line.starts_with("getsockopt(") && at != std::string::npos) {
            const std::size_t from = at + std::string("SO_ERROR, [").size();
            lastError = line.substr(from, line.find(']', from) - from);
        }
    }
    return lastError == "0" ? kSelfRefused : "dial tcp 127.0.0.1:12000: getsockopt: connection refused";
}

class ConnectionToItself : public Client, public ::testing::WithParamInterface<SelfCase> {};

TEST_P(ConnectionToItself, IsNeverTakenAndLeavesThePortFree) {
    SKIP_UNDER_LAUNCHER("strace cannot trace through the emulator");
    if (!namespaced_) GTEST_SKIP() << "needs a network namespace";
    // With 12000 among the few local ports and nothing listening, an attempt
    // that gets 12000 connects the socket to itself. It is aborted, so that
    // the port stays free for the next attempt and for a server; one made on
    // the last attempt too is reported as the refusal it stands for.
    std::ofstream("/proc/sys/net/ipv4/ip_local_port_range") << GetParam().portRange << "\n";
    std::vector<std::string> expressions = {"trace=connect,getsockopt"};
    if (*GetParam().injection != '\0') expressions.emplace_back(GetParam().injection);
    Child& client = launch(harness::underStrace(CLIENT_PROGRAM, expressions, traceFile()));
    const std::string output = harness::readRest(client);
    expectExitStatus(client, 1);
    const std::string line = GetParam().line != nullptr ? GetParam().line : refusalLine(traceText());
    EXPECT_EQ(output, line + "\n") << traceText();
    if (GetParam().connects > 0) {
        EXPECT_EQ(tracedCalls("connect("), GetParam().connects) << traceText();
    }
    // Nothing is left in TIME_WAIT on the endpoint, and a server binds it at
    // once.
    EXPECT_EQ(harness::endpointSockets("06"), 0);
    Child& server = launchProgram(SERVER_PROGRAM, {});
    EXPECT_EQ(harness::readLine(server), harness::kListeningLine);
}

INSTANTIATE_TEST_SUITE_P(Guard, ConnectionToItself,
                         ::testing::Values(SelfCase{"OnEveryAttempt", "12000 12000", "", 3, kSelfRefused},
                                           SelfCase{"OnTheLastAttempt", "12000 12000",
                                                    "inject=connect:error=EADDRNOTAVAIL:when=1..2", 3, kSelfRefused},
                                           // 12000 is one port in three: some attempt is likely to
                                           // get it, and whichever does is tried afresh. Whether
                                           // the last attempt got it too, and so which call the
                                           // line names, depends on the ports the kernel picked,
                                           // which only the trace tells.
                                           SelfCase{"AmongFewPorts", "11999 12001", "", 0, nullptr}),
                         harness::CaseName());

struct ClosedStdoutCase {
    const char* name;
    bool reset;
    bool withoutDevNull;
};

class ClosedStdout : public Client, public ::testing::WithParamInterface<ClosedStdoutCase> {};

TEST_P(ClosedStdout, KeepsTheClientsLinesOffTheConnection) {
    tcp::UniqueFd listener = harness::listenPeer();
    harness::Launch how;
    if (GetParam().withoutDevNull) {
        SKIP_UNDER_LAUNCHER("strace cannot trace through the emulator");
        if (!namespaced_) GTEST_SKIP() << "needs a mount namespace";
        how = harness::underStrace(CLIENT_PROGRAM, {"trace=" + harness::kOpen.names() + ",connect"}, traceFile());
        how.withoutDevNull = true;
    }
    how.closedStdout = true;
    Child& client = launch(how);
    if (GetParam().withoutDevNull) {
        // Nothing can hold descriptor 1 but the connection then: the client
        // stops before it dials, and the stand-in sees no connection at all.
        expectExitStatus(client, 1);
        pollfd queued{listener.get(), POLLIN, 0};
        EXPECT_EQ(poll(&queued, 1, 0), 0) << "the client connected";
        // It found descriptor 1 closed (under strace too) and tried to fill it.
        EXPECT_EQ(tracedCalls(harness::kOpen, "\"/dev/null\", O_RDWR)"), 1) << traceText();
        EXPECT_EQ(tracedCalls("connect("), 0) << traceText();
        return;
    }
    tcp::UniqueFd conn = acceptClient(listener.get(), client);
    // Exactly the request: no connected line ahead of it.
    EXPECT_EQ(harness::receiveExactly(conn.get(), kRequest.size()), kRequest);
    if (GetParam().reset) {
        harness::resetAndClose(std::move(conn));
    } else {
        ASSERT_TRUE(harness::sendBytes(conn.get(), harness::zeroPadded(kRequest)));
        // Nothing after it either: the echo line went nowhere.
        EXPECT_EQ(harness::receiveUntilClosed(conn.get()), "");
    }
    expectExitStatus(client, 0);
}

INSTANTIATE_TEST_SUITE_P(Peer, ClosedStdout,
                         ::testing::Values(ClosedStdoutCase{"Replies", false, false},
                                           ClosedStdoutCase{"Resets", true, false},
                                           ClosedStdoutCase{"WithoutDevNull", false, true}),
                         harness::CaseName());

}  // namespace
