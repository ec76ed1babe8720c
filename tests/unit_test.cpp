// The pieces that do not need a network: the listen backlog rules, the error
// line and its error-number texts, the bounded text and the descriptor
// owner.

#include "endpoint.hpp"
#include "harness.hpp"
#include "limits.hpp"
#include "net.hpp"
#include "output.hpp"
#include "text.hpp"
#include "unique_fd.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

namespace {

// One row of the backlog table: the bytes that go into the file and the value listenBacklog must
// return for them. contents is a std::string so that rows can be built by repetition, such as the
// one with 5000 blanks.
struct BacklogCase {
    const char* name;
    std::string contents;
    int backlog;
};

class BacklogFile : public ::testing::TestWithParam<BacklogCase> {};

// Writes contents to a fresh file and reads the backlog from it.
int backlogOfFile(const std::string& contents) {
    // Must be a writable array, because mkstemp replaces the six X characters in place. Afterwards
    // path holds the real file name, which the read and the unlink below both use.
    char path[] = "/tmp/somaxconn-XXXXXX";
    const int fd = mkstemp(path);
    // EXPECT and not ASSERT: a fatal assertion returns without a value, so it does not compile in
    // a function that returns int. A failure here is recorded and the function carries on.
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
    // write goes straight to the kernel without a user-space buffer, so the bytes are visible to
    // listenBacklog when it opens the file by name.
    close(fd);
    const int backlog = tcp::listenBacklog(path);
    // The name may go only after listenBacklog has returned, since it is given the path and not
    // the descriptor. Removing it here keeps runs from piling up files in /tmp.
    unlink(path);
    return backlog;
}

TEST_P(BacklogFile, GivesTheBacklog) {
    EXPECT_EQ(backlogOfFile(GetParam().contents), GetParam().backlog) << GetParam().name;
}

// The rows pin three outcomes: a number is kept up to 65535, capped at 65535 above that, and
// replaced by the default 128 when there is no usable one. The overflow limit is 16777215:
// 16777214 is still capped to 65535, while 16777215 gives 128. Blanks before the number are
// skipped, but a line feed ends the search, so "\n4096\n" gives 128. In the last row the digits
// fill offsets 250 to 257 and so straddle offset 256; a reader that lost the digits before that
// point would see 78 instead of a number to cap.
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

// Here the open itself fails, which must lead to the same 128 as a file without a usable number,
// not to an error or to zero.
TEST(Backlog, MissingFileGivesTheDefault) {
    EXPECT_EQ(tcp::listenBacklog("/nonexistent/somaxconn"), 128);
}

// Differs from the missing file in where it fails: the open succeeds and the first read reports
// the error, so this covers the read's failure path.
TEST(Backlog, UnreadableFileGivesTheDefault) {
    // A directory opens but cannot be read.
    EXPECT_EQ(tcp::listenBacklog("/tmp"), 128);
}

// One row of the error tables: an error number and the exact text that errnoText must give for it.
struct ErrorCase {
    int err;
    const char* text;
};

class ErrorText : public ::testing::TestWithParam<ErrorCase> {};

// Runs for the rows of both tables below. The number is printed with a failure because these
// suites are instantiated without a name generator, so gtest labels the cases by index and not by
// error.
TEST_P(ErrorText, MatchesTheTable) {
    EXPECT_EQ(tcp::errnoText(GetParam().err).view(), GetParam().text) << "errno " << GetParam().err;
}

// The customary Linux description of every error number that has one, with
// its first letter in lower case. EDOTDOT's "RFS" is lower-cased whole, so
// that its text too begins in lower case and with a word.
const ErrorCase kDescriptions[] = {
    {EPERM, "operation not permitted"},
    {ENOENT, "no such file or directory"},
    {ESRCH, "no such process"},
    {EINTR, "interrupted system call"},
    {EIO, "input/output error"},
    {ENXIO, "no such device or address"},
    {E2BIG, "argument list too long"},
    {ENOEXEC, "exec format error"},
    {EBADF, "bad file descriptor"},
    {ECHILD, "no child processes"},
    {EAGAIN, "resource temporarily unavailable"},
    {ENOMEM, "cannot allocate memory"},
    {EACCES, "permission denied"},
    {EFAULT, "bad address"},
    {ENOTBLK, "block device required"},
    {EBUSY, "device or resource busy"},
    {EEXIST, "file exists"},
    {EXDEV, "invalid cross-device link"},
    {ENODEV, "no such device"},
    {ENOTDIR, "not a directory"},
    {EISDIR, "is a directory"},
    {EINVAL, "invalid argument"},
    {ENFILE, "too many open files in system"},
    {EMFILE, "too many open files"},
    {ENOTTY, "inappropriate ioctl for device"},
    {ETXTBSY, "text file busy"},
    {EFBIG, "file too large"},
    {ENOSPC, "no space left on device"},
    {ESPIPE, "illegal seek"},
    {EROFS, "read-only file system"},
    {EMLINK, "too many links"},
    {EPIPE, "broken pipe"},
    {EDOM, "numerical argument out of domain"},
    {ERANGE, "numerical result out of range"},
    {EDEADLK, "resource deadlock avoided"},
    {ENAMETOOLONG, "file name too long"},
    {ENOLCK, "no locks available"},
    {ENOSYS, "function not implemented"},
    {ENOTEMPTY, "directory not empty"},
    {ELOOP, "too many levels of symbolic links"},
    {ENOMSG, "no message of desired type"},
    {EIDRM, "identifier removed"},
    {ECHRNG, "channel number out of range"},
    {EL2NSYNC, "level 2 not synchronized"},
    {EL3HLT, "level 3 halted"},
    {EL3RST, "level 3 reset"},
    {ELNRNG, "link number out of range"},
    {EUNATCH, "protocol driver not attached"},
    {ENOCSI, "no CSI structure available"},
    {EL2HLT, "level 2 halted"},
    {EBADE, "invalid exchange"},
    {EBADR, "invalid request descriptor"},
    {EXFULL, "exchange full"},
    {ENOANO, "no anode"},
    {EBADRQC, "invalid request code"},
    {EBADSLT, "invalid slot"},
    {EBFONT, "bad font file format"},
    {ENOSTR, "device not a stream"},
    {ENODATA, "no data available"},
    {ETIME, "timer expired"},
    {ENOSR, "out of streams resources"},
    {ENONET, "machine is not on the network"},
    {ENOPKG, "package not installed"},
    {EREMOTE, "object is remote"},
    {ENOLINK, "link has been severed"},
    {EADV, "advertise error"},
    {ESRMNT, "srmount error"},
    {ECOMM, "communication error on send"},
    {EPROTO, "protocol error"},
    {EMULTIHOP, "multihop attempted"},
    {EDOTDOT, "rfs specific error"},
    {EBADMSG, "bad message"},
    {EOVERFLOW, "value too large for defined data type"},
    {ENOTUNIQ, "name not unique on network"},
    {EBADFD, "file descriptor in bad state"},
    {EREMCHG, "remote address changed"},
    {ELIBACC, "can not access a needed shared library"},
    {ELIBBAD, "accessing a corrupted shared library"},
    {ELIBSCN, ".lib section in a.out corrupted"},
    {ELIBMAX, "attempting to link in too many shared libraries"},
    {ELIBEXEC, "cannot exec a shared library directly"},
    {EILSEQ, "invalid or incomplete multibyte or wide character"},
    {ERESTART, "interrupted system call should be restarted"},
    {ESTRPIPE, "streams pipe error"},
    {EUSERS, "too many users"},
    {ENOTSOCK, "socket operation on non-socket"},
    {EDESTADDRREQ, "destination address required"},
    {EMSGSIZE, "message too long"},
    {EPROTOTYPE, "protocol wrong type for socket"},
    {ENOPROTOOPT, "protocol not available"},
    {EPROTONOSUPPORT, "protocol not supported"},
    {ESOCKTNOSUPPORT, "socket type not supported"},
    {EOPNOTSUPP, "operation not supported"},
    {EPFNOSUPPORT, "protocol family not supported"},
    {EAFNOSUPPORT, "address family not supported by protocol"},
    {EADDRINUSE, "address already in use"},
    {EADDRNOTAVAIL, "cannot assign requested address"},
    {ENETDOWN, "network is down"},
    {ENETUNREACH, "network is unreachable"},
    {ENETRESET, "network dropped connection on reset"},
    {ECONNABORTED, "software caused connection abort"},
    {ECONNRESET, "connection reset by peer"},
    {ENOBUFS, "no buffer space available"},
    {EISCONN, "transport endpoint is already connected"},
    {ENOTCONN, "transport endpoint is not connected"},
    {ESHUTDOWN, "cannot send after transport endpoint shutdown"},
    {ETOOMANYREFS, "too many references: cannot splice"},
    {ETIMEDOUT, "connection timed out"},
    {ECONNREFUSED, "connection refused"},
    {EHOSTDOWN, "host is down"},
    {EHOSTUNREACH, "no route to host"},
    {EALREADY, "operation already in progress"},
    {EINPROGRESS, "operation now in progress"},
    {ESTALE, "stale file handle"},
    {EUCLEAN, "structure needs cleaning"},
    {ENOTNAM, "not a XENIX named type file"},
    {ENAVAIL, "no XENIX semaphores available"},
    {EISNAM, "is a named type file"},
    {EREMOTEIO, "remote I/O error"},
    {EDQUOT, "disk quota exceeded"},
    {ENOMEDIUM, "no medium found"},
    {EMEDIUMTYPE, "wrong medium type"},
    {ECANCELED, "operation canceled"},
    {ENOKEY, "required key not available"},
    {EKEYEXPIRED, "key has expired"},
    {EKEYREVOKED, "key has been revoked"},
    {EKEYREJECTED, "key was rejected by service"},
    {EOWNERDEAD, "owner died"},
    {ENOTRECOVERABLE, "state not recoverable"},
    {ERFKILL, "operation not possible due to RF-kill"},
};

// The order of the rows sets only the index in the test's name, so inserting a row renumbers the
// cases after it.
INSTANTIATE_TEST_SUITE_P(Described, ErrorText, ::testing::ValuesIn(kDescriptions));
// Numbers without a description of their own.
INSTANTIATE_TEST_SUITE_P(Undescribed, ErrorText,
                         ::testing::Values(ErrorCase{0, "errno 0"}, ErrorCase{41, "errno 41"},
                                           ErrorCase{58, "errno 58"}, ErrorCase{133, "errno 133"},
                                           ErrorCase{4096, "errno 4096"}, ErrorCase{-1, "errno -1"},
                                           ErrorCase{-2147483647 - 1, "errno -2147483648"},
                                           ErrorCase{2147483647, "errno 2147483647"}));

// Turns the table into a complete specification: a number absent from it must give the fallback
// text, so an extra or missing description in errnoText shows up too. The plain TEST can share the
// name ErrorText with the fixture because gtest registers the parameterized suites under their
// prefixes, as Described/ErrorText and Undescribed/ErrorText.
TEST(ErrorText, EveryNumberHasItsCustomaryDescriptionOrNone) {
    std::map<int, std::string> described;
    for (const ErrorCase& row : kDescriptions) {
        // emplace leaves an existing key alone and returns false in second, which exposes two rows
        // whose error names stand for the same number.
        EXPECT_TRUE(described.emplace(row.err, row.text).second) << "errno " << row.err << " listed twice";
    }
    // Every number from 1 to 132 has one but 41 and 58, which have no error
    // of their own on Linux.
    EXPECT_EQ(described.size(), 130u);
    // The range runs past both ends of the table, so the negative numbers, 0 and 133 to 140 check
    // the fallback along with the gaps at 41 and 58.
    for (int err = -5; err <= 140; ++err) {
        const auto found = described.find(err);
        const std::string expected = found != described.end() ? found->second : "errno " + std::to_string(err);
        EXPECT_EQ(tcp::errnoText(err).view(), expected) << "errno " << err;
    }
}

// Where the program's text is not the C library's description with its
// first letter lower-cased, and why.
const std::map<int, std::string> kNotTheCLibrarys = {
    // glibc describes 0 as "Success"; it is no error, and has no entry.
    {0, "errno 0"},
    // glibc's "RFS" is a name: lower-cased whole, so that the text begins
    // with a word in lower case.
    {EDOTDOT, "rfs specific error"},
    // EHWPOISON, past the end of the table (0 to 132).
    {133, "errno 133"},
};

// Compares against an independent source, the C library, where the test above compares against the
// table written in this file. Numbers that the library does not describe are expected to give
// "errno N".
TEST(ErrorText, IsTheCLibrarysDescriptionInLowerCase) {
#ifdef __GLIBC__
    for (int err = -5; err <= 200; ++err) {
        // glibc's own description, untranslated whatever the locale; null
        // for a number without one.
        const char* described = strerrordesc_np(err);
        std::string expected = described != nullptr ? described : "errno " + std::to_string(err);
        // Only the first letter changes, so "No XENIX semaphores available" keeps its capitals
        // inside. The fallback already starts with a small e and stays as it is. The cast to
        // unsigned char is needed because tolower is undefined for negative values other than EOF.
        expected[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(expected[0])));
        const auto differs = kNotTheCLibrarys.find(err);
        if (differs != kNotTheCLibrarys.end()) {
            // Keeps the exception list honest: an entry must really differ from the lower-cased
            // library text. For EDOTDOT the rule gives "rFS specific error" against the listed
            // "rfs specific error". Should the library's wording ever come to match an entry, this
            // fails and the entry can be dropped.
            EXPECT_NE(expected, differs->second) << "errno " << err << " is no exception any more";
            expected = differs->second;
        }
        EXPECT_EQ(tcp::errnoText(err).view(), expected) << "errno " << err;
    }
#else
    // Without glibc there is no strerrordesc_np to compare with, so the test is reported as
    // skipped and not as passed.
    GTEST_SKIP() << "needs glibc's descriptions";
#endif
}

// The line is the operation, "tcp", the address, the failing step and the error's text, with a
// colon and a space before each of the last two. Error 58 shows that the "errno N" fallback is
// joined in the same way. The last case comes to 89 characters: 40 up to the description and 49
// for the description itself, so a smaller text capacity would cut it.
TEST(ErrorLine, JoinsThePieces) {
    // Kept in a named variable because several calls below take a view of it, and the text has to
    // outlive them.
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
    // The address fields are in network byte order, so they are converted before comparing. On a
    // little-endian machine the raw port field for 12000 (0x2ee0) would read as 0xe02e, which is
    // 57390.
    EXPECT_EQ(ntohs(address.sin_port), 12000);
    EXPECT_EQ(ntohl(address.sin_addr.s_addr), 0x7f000001u);
    // The numbers agree with the text pieces that the lines print.
    in_addr parsed{};
    // inet_pton needs a null-terminated string, which the std::string copy provides for the length
    // of the call. It returns 1 only when it has parsed an address, and the test stops otherwise
    // because parsed would hold nothing worth comparing.
    ASSERT_EQ(inet_pton(AF_INET, std::string(tcp::kHost).c_str(), &parsed), 1);
    // Both sides are in network byte order, so no conversion is needed.
    EXPECT_EQ(parsed.s_addr, address.sin_addr.s_addr);
    // The port exists as text and as a number. This ties them together, so changing one without
    // the other fails here.
    EXPECT_EQ(tcp::kPort, std::to_string(tcp::kPortNumber));
}

// The inner block sets the moment of destruction: the owner's destructor runs at its closing
// brace, and the checks after it see the result.
TEST(UniqueFd, ClosesOnScopeExitAndKeepsErrno) {
    int raw = -1;
    {
        tcp::UniqueFd owner(open("/dev/null", O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(owner);
        // Copied out because the owner is gone by the time the number is checked.
        raw = owner.get();
        errno = EADDRINUSE;
    }
    // Must come before the fcntl call below, which fails on the closed descriptor and sets errno
    // to EBADF itself.
    EXPECT_EQ(errno, EADDRINUSE);
    EXPECT_EQ(fcntl(raw, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
}

// In the test above the close succeeds and may leave errno alone anyway. Here it fails and sets
// EBADF, so EADDRINUSE survives only if the destructor saves and restores errno.
TEST(UniqueFd, KeepsErrnoWhenTheCloseFails) {
    // A number that nothing holds: the close fails with EBADF.
    const int raw = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(raw, 0);
    // Nothing may open a descriptor between this close and the end of the block. The kernel hands
    // out the lowest free number, so the new descriptor could get this one and the owner would
    // close it.
    ASSERT_EQ(close(raw), 0);
    {
        tcp::UniqueFd owner(raw);
        errno = EADDRINUSE;
    }
    EXPECT_EQ(errno, EADDRINUSE);
}

// Zero is a valid descriptor, so the owner has to tell "holds 0" from "holds nothing". An
// ownership check that took zero for empty would leave it open.
TEST(UniqueFd, DescriptorZeroIsOwnedAndClosed) {
    // Standard input, set aside and put back afterwards.
    const int saved = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
    // Stops before anything is closed, since without the duplicate standard input could not be put
    // back. The duplicate is asked for at 3 or above, clear of the standard streams.
    ASSERT_GE(saved, 0);
    {
        tcp::UniqueFd zero(STDIN_FILENO);
        EXPECT_TRUE(zero);
        EXPECT_EQ(zero.get(), 0);
    }
    // Not fatal, so that the restoring below still happens when this check fails.
    EXPECT_EQ(fcntl(STDIN_FILENO, F_GETFD), -1) << "descriptor 0 was left open";
    // dup2 does not copy the close-on-exec flag set on saved, so descriptor 0 is again passed on
    // to child programs.
    EXPECT_EQ(dup2(saved, STDIN_FILENO), STDIN_FILENO);
    close(saved);
}

// An oversized piece is cut to the space left, not refused. "head " takes 5 characters, so
// kTextCapacity - 5 of the 200 x characters follow. The check relies on the capacity being at most
// 205, or the text would not fill up.
TEST(Text, TakesAsMuchOfAPieceAsFits) {
    tcp::Text text;
    tcp::append(text, "head ");
    tcp::append(text, std::string(200, 'x'));
    EXPECT_EQ(text.size, tcp::kTextCapacity);
    EXPECT_EQ(text.view(), "head " + std::string(tcp::kTextCapacity - 5, 'x'));
    // Full: nothing more is taken.
    tcp::append(text, "more");
    EXPECT_EQ(text.size, tcp::kTextCapacity);
}

// Follows one descriptor through move construction and then move assignment, with exactly one
// owner holding it at each stage.
TEST(UniqueFd, MoveTransfersOwnership) {
    tcp::UniqueFd first(open("/dev/null", O_RDONLY | O_CLOEXEC));
    const int raw = first.get();
    tcp::UniqueFd second(std::move(first));
    EXPECT_FALSE(first);  // NOLINT(bugprone-use-after-move): the moved-from state is the point
    EXPECT_EQ(second.get(), raw);
    tcp::UniqueFd third;
    third = std::move(second);
    EXPECT_EQ(third.get(), raw);
    // The descriptor must still be open after two moves: neither the moved-from owners nor the
    // assignment may have closed it.
    EXPECT_NE(fcntl(raw, F_GETFD), -1);
    // Closes at once instead of at the end of the scope, so the check below can see it. When the
    // three owners are then destroyed, none of them holds the number any more.
    third.reset();
    EXPECT_EQ(fcntl(raw, F_GETFD), -1);
}

}  // namespace
