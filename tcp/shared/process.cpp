#include "process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

// Ends the process as the signal would have ended it elsewhere, with the
// status that a container runtime reports for that death, printing nothing.
// _exit is all it calls: exit_group, which the server's filter allows.
extern "C" {
static void endAsKilledBy(int sig) {
    constexpr int kKilledBase = 128;
    ::_exit(kKilledBase + sig);
}
}

namespace tcp {
namespace {

// Marks each closed standard descriptor with POLLNVAL, as poll does, asking
// about them one by one: under a descriptor limit below 3, a poll of three
// descriptors fails with EINVAL.
void markClosedOneByOne(pollfd (&standard)[3]) noexcept {
    for (pollfd& entry : standard) {
        if (::fcntl(entry.fd, F_GETFD) < 0 && errno == EBADF) entry.revents = POLLNVAL;
    }
}

// Opens /dev/null on each standard descriptor that is closed. One poll tells
// which are closed (POLLNVAL), so a process started with all three open pays
// a single system call.
bool openClosedStandardDescriptors() noexcept {
    pollfd standard[3] = {{STDIN_FILENO, 0, 0}, {STDOUT_FILENO, 0, 0}, {STDERR_FILENO, 0, 0}};
    while (::poll(standard, 3, 0) < 0) {
        if (errno == EINVAL) {
            markClosedOneByOne(standard);
            break;
        }
        if (errno != EINTR) return false;
    }
    // NOLINTNEXTLINE(readability-use-anyofallof): the loop opens descriptors in order; all_of would hide that
    for (const pollfd& entry : standard) {
        if ((entry.revents & POLLNVAL) == 0) continue;
        // The lower descriptors are open by now, so open() takes this one.
        const int fd = ::open("/dev/null", O_RDWR);
        if (fd < 0) return false;
        if (fd != entry.fd) {
            ::close(fd);
            return false;
        }
    }
    return true;
}

// The kernel drops a signal left at its default action when it is sent to
// the first process of a PID namespace. There each of these signals that is
// not ignored gets a handler that ends the process all the same.
void catchEndingSignals() noexcept {
    struct sigaction ending {};
    ending.sa_handler = endAsKilledBy;
    sigfillset(&ending.sa_mask);
    for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGPIPE}) {
        struct sigaction inherited {};
        if (::sigaction(sig, nullptr, &inherited) != 0 || inherited.sa_handler == SIG_IGN) continue;
        ::sigaction(sig, &ending, nullptr);
    }
}

}  // namespace

bool initProcess() noexcept {
    if (!openClosedStandardDescriptors()) return false;
    struct sigaction deflt {};
    deflt.sa_handler = SIG_DFL;
    sigemptyset(&deflt.sa_mask);
    ::sigaction(SIGPIPE, &deflt, nullptr);
    ::sigaction(SIGTERM, &deflt, nullptr);
    if (::getpid() == 1) catchEndingSignals();
    sigset_t unblock;
    sigemptyset(&unblock);
    for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGPIPE}) sigaddset(&unblock, sig);
    ::sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
    return true;
}

}  // namespace tcp
