// Peers that connect and say nothing, alone and in crowds, against the real
// server: they must never hold up peers that talk, and are still answered.

#include "harness.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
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

class SilentPeers : public harness::IsolatedTest {
protected:
    void startServer() {
        server_ = &launchProgram(SERVER_PROGRAM, {});
        ASSERT_EQ(harness::readLine(*server_), harness::kListeningLine);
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

    // Waits for the first line of a connection being served.
    void expectHandlingLine(int timeoutMs = harness::kPromptMs) {
        ASSERT_FALSE(pendingPair_);
        ASSERT_EQ(harness::readLine(*server_, timeoutMs), kHandlingLine);
        pendingPair_ = true;
    }

    Child* server_ = nullptr;
    int served_ = 0;
    bool pendingPair_ = false;
};

// Whether fd has its reply waiting, or has been closed by the server.
bool answered(int fd) {
    pollfd entry{fd, POLLIN, 0};
    return poll(&entry, 1, 0) == 1;
}

TEST_F(SilentPeers, NeverDelayTalkingPeersAndAreAnsweredInTheEnd) {
    ASSERT_NO_FATAL_FAILURE(startServer());
    const long descriptors = harness::openDescriptors(server_->pid);
    // A crowd of peers that connect and send nothing, with a few that end
    // their side having sent nothing and a few that reset without sending.
    constexpr int kSilent = 300;
    constexpr int kHalfClosing = 5;
    std::vector<tcp::UniqueFd> silent;
    std::vector<tcp::UniqueFd> halfClosed;
    silent.reserve(kSilent);
    for (int i = 0; i < kSilent; ++i) silent.push_back(harness::connectPeer());
    for (int i = 0; i < kHalfClosing; ++i) {
        halfClosed.push_back(harness::connectPeer());
        shutdown(halfClosed.back().get(), SHUT_WR);
        tcp::UniqueFd resetter = harness::connectPeer();
        harness::resetAndClose(std::move(resetter));
    }
    const auto opened = Clock::now();
    for (tcp::UniqueFd& peer : halfClosed) {
        EXPECT_EQ(harness::receiveUntilClosed(peer.get()), std::string(1024, '\0'));
    }

    // Three talking peers at a time, through and past the moment the silent
    // peers are handed to the server, until every silent peer is answered.
    int talkers = 0;
    std::vector<bool> done(kSilent, false);
    int left = kSilent;
    while (left > 0 && Clock::now() - opened < seconds(40)) {
        std::vector<tcp::UniqueFd> peers;
        const auto sent = Clock::now();
        for (int i = 0; i < 3; ++i) {
            peers.push_back(harness::connectPeer());
            ASSERT_TRUE(harness::sendBytes(peers.back().get(), "talker " + std::to_string(talkers + i)));
        }
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(harness::receiveUntilClosed(peers[static_cast<std::size_t>(i)].get()),
                      harness::zeroPadded("talker " + std::to_string(talkers + i)));
        }
        const auto took = Clock::now() - sent;
        EXPECT_LT(took, kPrompt) << "talkers waited " << std::chrono::duration_cast<milliseconds>(took).count()
                                 << " ms, " << std::chrono::duration_cast<milliseconds>(sent - opened).count()
                                 << " ms after the silent peers connected";
        talkers += 3;
        // The server's lines for them are the pace, rather than a flood.
        countServed(served_ + 3);
        for (int i = 0; i < kSilent; ++i) {
            const int fd = silent[static_cast<std::size_t>(i)].get();
            if (done[static_cast<std::size_t>(i)] || !answered(fd)) continue;
            EXPECT_EQ(harness::receiveUntilClosed(fd), std::string(1024, '\0')) << "silent peer " << i;
            done[static_cast<std::size_t>(i)] = true;
            --left;
        }
    }
    EXPECT_EQ(left, 0) << "silent peers still unanswered";
    // The kernel held the silent peers back for at least the peer limit.
    EXPECT_GE(Clock::now() - opened, seconds(10));

    silent.clear();
    halfClosed.clear();
    countServed(talkers + kSilent + kHalfClosing);
    EXPECT_EQ(served_, talkers + kSilent + kHalfClosing);
    EXPECT_EQ(harness::openDescriptors(server_->pid), descriptors);
}

TEST_F(SilentPeers, AloneAreHeldBackThenGivenThePeerLimit) {
    ASSERT_NO_FATAL_FAILURE(startServer());
    tcp::UniqueFd silent = harness::connectPeer();
    tcp::UniqueFd slow = harness::connectPeer();
    const auto connected = Clock::now();
    // The kernel keeps both from the server while they say nothing: it
    // prints nothing.
    EXPECT_EQ(harness::readLine(*server_, 9'000), std::nullopt);

    // A slow peer that sends after 9 s still gets its echo, at once.
    ASSERT_TRUE(harness::sendBytes(slow.get(), "slow"));
    EXPECT_EQ(harness::receiveUntilClosed(slow.get(), 2'000), harness::zeroPadded("slow"));
    countServed(1);
    EXPECT_EQ(served_, 1);

    // The silent one is handed over once the deferral is over, then waited
    // for for the peer limit, and gets the zero block: all within 30 s.
    ASSERT_NO_FATAL_FAILURE(expectHandlingLine(20'000));
    const auto handed = Clock::now();
    EXPECT_GE(handed - connected, seconds(10));
    EXPECT_EQ(harness::receiveUntilClosed(silent.get(), 20'000), std::string(1024, '\0'));
    EXPECT_GE(Clock::now() - handed, milliseconds(9'500));
    EXPECT_LE(Clock::now() - connected, seconds(30));
    countServed(2);
    EXPECT_EQ(served_, 2);
}

TEST_F(SilentPeers, APeerNotHeldBackIsNotTakenForSilent) {
    if (!namespaced_) GTEST_SKIP() << "needs a network namespace";
    // A backlog of 2, filled by silent peers: the kernel then answers
    // new connections with SYN cookies, which it cannot hold back, so they
    // reach the server before their first bytes.
    std::ofstream("/proc/sys/net/core/somaxconn") << "2\n";
    ASSERT_NO_FATAL_FAILURE(startServer());
    // Silent peers until one is not held back: it is the late peer.
    std::vector<tcp::UniqueFd> silent;
    tcp::UniqueFd late;
    while (!late && silent.size() < 10) {
        const int held = harness::endpointSockets("03");
        tcp::UniqueFd peer = harness::connectPeer();
        ASSERT_TRUE(peer);
        if (harness::endpointSockets("03") > held) {
            silent.push_back(std::move(peer));
        } else {
            late = std::move(peer);
        }
    }
    ASSERT_TRUE(late) << "every connection was held back";
    ASSERT_NO_FATAL_FAILURE(expectHandlingLine());
    // The server now waits for the late peer's request. Another peer
    // waiting behind it must not make it give up: it has been silent for no
    // time at all.
    tcp::UniqueFd next = harness::connectPeer();
    pollfd reply{late.get(), POLLIN, 0};
    EXPECT_EQ(poll(&reply, 1, 1'000), 0) << "the server gave up on the late peer";
    ASSERT_TRUE(harness::sendBytes(late.get(), "late"));
    ASSERT_TRUE(harness::sendBytes(next.get(), "next"));
    EXPECT_EQ(harness::receiveUntilClosed(late.get()), harness::zeroPadded("late"));
    EXPECT_EQ(harness::receiveUntilClosed(next.get()), harness::zeroPadded("next"));
    countServed(2);
    EXPECT_EQ(served_, 2);
}

}  // namespace
