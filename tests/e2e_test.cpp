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

    static std::string clientOutput() {
        return harness::kConnectedLine + "\n" + harness::zeroPadded(harness::kRequest) + "\n";
    }

    // Ends the server and checks that it printed two lines per exchange.
    void expectServerServed(int exchanges) {
        ASSERT_EQ(kill(server_->pid, SIGTERM), 0);
        expectKilledBy(*server_, SIGTERM);
        std::string expected;
        for (int i = 0; i < exchanges; ++i) {
            expected += harness::kHandlingLine + "\n" + harness::kHandledLine + "\n";
        }
        EXPECT_EQ(harness::readRest(*server_), expected);
    }

    Child* server_ = nullptr;
};

TEST_F(EndToEnd, SequentialRuns) {
    for (int run = 0; run < 5; ++run) {
        Child& client = launchProgram(CLIENT_PROGRAM, {});
        EXPECT_EQ(harness::readRest(client), clientOutput()) << "run " << run;
        expectExitStatus(client, 0);
    }
    expectServerServed(5);
}

TEST_F(EndToEnd, SixteenClientsAtOnce) {
    std::vector<Child*> clients;
    for (int i = 0; i < 16; ++i) clients.push_back(&launchProgram(CLIENT_PROGRAM, {}));
    for (Child* client : clients) {
        EXPECT_EQ(harness::readRest(*client), clientOutput());
        expectExitStatus(*client, 0);
    }
    expectServerServed(16);
}

}  // namespace
