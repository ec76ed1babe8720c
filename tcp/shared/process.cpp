#include "process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

namespace tcp {
namespace {

// Opens /dev/null on each standard descriptor that is closed. One poll tells
// which are closed (POLLNVAL), so a process started with all three open pays
// a single system call.
bool openClosedStandardDescriptors() noexcept {
    pollfd standard[3] = {{STDIN_FILENO, 0, 0}, {STDOUT_FILENO, 0, 0}, {STDERR_FILENO, 0, 0}};
    while (::poll(standard, 3, 0) < 0) {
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

}  // namespace

bool initProcess() noexcept {
    if (!openClosedStandardDescriptors()) return false;
    struct sigaction deflt {};
    deflt.sa_handler = SIG_DFL;
    sigemptyset(&deflt.sa_mask);
    ::sigaction(SIGPIPE, &deflt, nullptr);
    ::sigaction(SIGTERM, &deflt, nullptr);
    sigset_t unblock;
    sigemptyset(&unblock);
    for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGPIPE}) sigaddset(&unblock, sig);
    ::sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
    return true;
}

}  // namespace tcp
