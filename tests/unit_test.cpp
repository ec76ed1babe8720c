// The pieces that do not need a network: the listen backlog rules, the error
// line and its error-number texts, and the descriptor owner.

#include "endpoint.hpp"
#include "harness.hpp"
#include "limits.hpp"
#include "net.hpp"
#include "output.hpp"
#include "unique_fd.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <string>

namespace {

struct BacklogCase {
    const char* name;
    std::string contents;
    int backlog;
};

class BacklogFile : public ::testing::TestWithParam<BacklogCase> {};

// Writes contents to a fresh file and reads the backlog from it.
int backlogOfFile(const std::string& contents) {
    char path[] = "/tmp/somaxconn-XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
    close(fd);
    const int backlog = tcp::listenBacklog(path);
    unlink(path);
    return backlog;
}

TEST_P(BacklogFile, GivesTheBacklog) {
    EXPECT_EQ(backlogOfFile(GetParam().contents), GetParam().backlog) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(
    Rules, BacklogFile,
    ::testing::Values(BacklogCase{"Plain", "4096\n", 4096}, BacklogCase{"Smallest", "1\n", 1},
                      BacklogCase{"NoLineFeed", "4096", 4096}, BacklogCase{"LargestKept", "65535\n", 65535},
                      BacklogCase{"CappedJustAbove", "65536\n", 65535}, BacklogCase{"Capped", "200000\n", 65535},
                      BacklogCase{"JustBelowOverflow", "16777214\n", 65535}, BacklogCase{"Overflow", "16777215\n", 128},
                      BacklogCase{"FarPastOverflow", "99999999999999999999999\n", 128}, BacklogCase{"Zero", "0\n", 128},
                      BacklogCase{"LeadingZeros", "0042\n", 42}, BacklogCase{"NotADigit", "abc\n", 128},
                      BacklogCase{"Sign", "-5\n", 128}, BacklogCase{"EmptyFile", "", 128},
                      BacklogCase{"EmptyFirstLine", "\n4096\n", 128},
                      BacklogCase{"BlankFirstLine", " \t\r\n4096\n", 128},
                      BacklogCase{"LeadingBlanks", " \t\r 4096\n", 4096},
                      BacklogCase{"TrailingCharacters", "4096abc\n", 4096},
                      BacklogCase{"SecondFieldIgnored", "300 500\n", 300},
                      BacklogCase{"LongBlankRun", std::string(5000, ' ') + "777\n", 777},
                      BacklogCase{"DigitsAcrossReads", std::string(250, ' ') + "12345678\n", 65535}),
    harness::CaseName());

TEST(Backlog, MissingFileGivesTheDefault) {
    EXPECT_EQ(tcp::listenBacklog("/nonexistent/somaxconn"), 128);
}

TEST(Backlog, UnreadableFileGivesTheDefault) {
    // A directory opens but cannot be read.
    EXPECT_EQ(tcp::listenBacklog("/tmp"), 128);
}

struct ErrorCase {
    int err;
    const char* text;
};

class ErrorText : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ErrorText, MatchesTheTable) {
    EXPECT_EQ(tcp::errnoText(GetParam().err).view(), GetParam().text) << "errno " << GetParam().err;
}

INSTANTIATE_TEST_SUITE_P(
    Numbers, ErrorText,
    ::testing::Values(ErrorCase{1, "operation not permitted"}, ErrorCase{12, "cannot allocate memory"},
                      ErrorCase{13, "permission denied"}, ErrorCase{22, "invalid argument"},
                      ErrorCase{23, "too many open files in system"}, ErrorCase{24, "too many open files"},
                      ErrorCase{32, "broken pipe"}, ErrorCase{93, "protocol not supported"},
                      ErrorCase{97, "address family not supported by protocol"},
                      ErrorCase{98, "address already in use"}, ErrorCase{99, "cannot assign requested address"},
                      ErrorCase{100, "network is down"}, ErrorCase{101, "network is unreachable"},
                      ErrorCase{104, "connection reset by peer"}, ErrorCase{105, "no buffer space available"},
                      ErrorCase{110, "connection timed out"}, ErrorCase{111, "connection refused"},
                      ErrorCase{113, "no route to host"}, ErrorCase{132, "operation not possible due to RF-kill"},
                      // Numbers without a description of their own.
                      ErrorCase{0, "errno 0"}, ErrorCase{41, "errno 41"}, ErrorCase{58, "errno 58"},
                      ErrorCase{133, "errno 133"}, ErrorCase{4096, "errno 4096"}, ErrorCase{-1, "errno -1"},
                      ErrorCase{-2147483647 - 1, "errno -2147483648"}, ErrorCase{2147483647, "errno 2147483647"}));

TEST(ErrorText, EveryOtherNumberHasALowerCaseDescription) {
    for (int err = 1; err <= 132; ++err) {
        if (err == 41 || err == 58) continue;
        const std::string text(tcp::errnoText(err).view());
        ASSERT_FALSE(text.rfind("errno ", 0) == 0) << err;
        EXPECT_FALSE(std::isupper(static_cast<unsigned char>(text.front()))) << err << ": " << text;
    }
}

TEST(ErrorLine, JoinsThePieces) {
    const tcp::Text address = tcp::endpointText();
    EXPECT_EQ(address.view(), "127.0.0.1:12000");
    EXPECT_EQ(tcp::errorLine("listen", address.view(), "bind", EADDRINUSE).view(),
              "listen tcp 127.0.0.1:12000: bind: address already in use");
    EXPECT_EQ(tcp::errorLine("dial", address.view(), "getsockopt", ECONNREFUSED).view(),
              "dial tcp 127.0.0.1:12000: getsockopt: connection refused");
    EXPECT_EQ(tcp::errorLine("dial", address.view(), "socket", 58).view(),
              "dial tcp 127.0.0.1:12000: socket: errno 58");
    // The longest description still fits whole.
    EXPECT_EQ(tcp::errorLine("listen", address.view(), "setsockopt", 84).view(),
              "listen tcp 127.0.0.1:12000: setsockopt: invalid or incomplete multibyte or wide character");
}

TEST(Endpoint, IsLoopbackPort12000) {
    const sockaddr_in address = tcp::endpointAddress();
    EXPECT_EQ(address.sin_family, AF_INET);
    EXPECT_EQ(ntohs(address.sin_port), 12000);
    EXPECT_EQ(ntohl(address.sin_addr.s_addr), 0x7f000001u);
    // The numbers agree with the text pieces that the lines print.
    in_addr parsed{};
    ASSERT_EQ(inet_pton(AF_INET, std::string(tcp::kHost).c_str(), &parsed), 1);
    EXPECT_EQ(parsed.s_addr, address.sin_addr.s_addr);
    EXPECT_EQ(tcp::kPort, std::to_string(tcp::kPortNumber));
}

TEST(UniqueFd, ClosesOnScopeExitAndKeepsErrno) {
    int raw = -1;
    {
        tcp::UniqueFd owner(open("/dev/null", O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(owner);
        raw = owner.get();
        errno = EADDRINUSE;
    }
    EXPECT_EQ(errno, EADDRINUSE);
    EXPECT_EQ(fcntl(raw, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST(UniqueFd, MoveTransfersOwnership) {
    tcp::UniqueFd first(open("/dev/null", O_RDONLY | O_CLOEXEC));
    const int raw = first.get();
    tcp::UniqueFd second(std::move(first));
    EXPECT_FALSE(first);  // NOLINT(bugprone-use-after-move): the moved-from state is the point
    EXPECT_EQ(second.get(), raw);
    tcp::UniqueFd third;
    third = std::move(second);
    EXPECT_EQ(third.get(), raw);
    EXPECT_NE(fcntl(raw, F_GETFD), -1);
    third.reset();
    EXPECT_EQ(fcntl(raw, F_GETFD), -1);
}

}  // namespace
