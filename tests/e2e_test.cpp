// The real server and the real client together, every byte of both outputs
// checked.

#include "harness.hpp"

#include <signal.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using harness::Child;

class EndToEnd : public harness::IsolatedTest {
protected:
    void SetUp() override {
        IsolatedTest::SetUp();
        server_ = &launchProgram(SERVER_PROGRAM, {});
        ASSERT_EQ(harness::readLine(*server_), harness::kListeningLine);
    }

    // Checks that the server printed two lines per exchange and nothing
    // else. The second line of each follows its reply, so all of them are
    // read before the server is ended.
    void expectServerServed(int exchanges) {
        harness::expectServed(*server_, exchanges);
        ASSERT_EQ(kill(server_->pid, SIGTERM), 0);
        expectKilledBy(*server_, SIGTERM);
        EXPECT_EQ(harness::readRest(*server_), "");
    }

    Child* server_ = nullptr;
};

TEST_F(EndToEnd, SequentialRuns) {
    for (int run = 0; run < 5; ++run) {
        Child& client = launchProgram(CLIENT_PROGRAM, {});
        EXPECT_EQ(harness::readRest(client), harness::clientOutput()) << "run " << run;
        expectExitStatus(client, 0);
    }
    expectServerServed(5);
}

TEST_F(EndToEnd, SixteenClientsAtOnce) {
    std::vector<Child*> clients;
    clients.reserve(16);
    for (int i = 0; i < 16; ++i) clients.push_back(&launchProgram(CLIENT_PROGRAM, {}));
    for (Child* client : clients) {
        EXPECT_EQ(harness::readRest(*client), harness::clientOutput());
        expectExitStatus(*client, 0);
    }
    expectServerServed(16);
}

// One exchange over a raw socket, as fast as a peer can make it.
std::string rawExchange() {
    tcp::UniqueFd peer = harness::connectPeer();
    if (!peer || !harness::sendBytes(peer.get(), harness::kRequest)) return {};
    return harness::receiveUntilClosed(peer.get());
}

// The server's one leak check (the benchmark's soak watches only the cost of
// an exchange over time): descriptors exactly, memory to within a few bytes
// an exchange.
TEST_F(EndToEnd, ManyExchangesLeakNoDescriptorsOrMemory) {
    // The server's output is read as it comes, so that it never waits on a
    // full pipe.
    const auto exchanges = [this](int count) {
        for (int i = 0; i < count; ++i) {
            ASSERT_EQ(rawExchange(), harness::zeroPadded(harness::kRequest));
            ASSERT_EQ(harness::readLine(*server_), harness::kHandlingLine);
            ASSERT_EQ(harness::readLine(*server_), harness::kHandledLine);
        }
    };
    // A peer set aside once before the first reading, so that the epoll
    // instance the server makes for the first such peer is not taken for a
    // leak when some later connection is set aside. The server holds it, the
    // listener, the standard three and the peer once it has set it aside.
    tcp::UniqueFd late = harness::connectPeer();
    ASSERT_TRUE(harness::awaitCondition([this] { return harness::openDescriptors(server_->pid) == 6; }));
    ASSERT_TRUE(harness::sendBytes(late.get(), harness::kRequest));
    ASSERT_EQ(harness::receiveUntilClosed(late.get()), harness::zeroPadded(harness::kRequest));
    ASSERT_EQ(harness::readLine(*server_), harness::kHandlingLine);
    ASSERT_EQ(harness::readLine(*server_), harness::kHandledLine);
    exchanges(200);
    const long descriptors = harness::openDescriptors(server_->pid);
    const long resident = harness::residentKb(server_->pid);
    exchanges(3000);
    EXPECT_EQ(harness::openDescriptors(server_->pid), descriptors);
    // A leak of even a few bytes an exchange would show here.
    EXPECT_LE(harness::residentKb(server_->pid), resident + 16);
}

}  // namespace
