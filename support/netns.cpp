#include "netns.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace netns {
namespace {

// Writes text to a /proc file of this process; 0 or the errno.
int writeProcFile(const char* path, const char* text) {
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    const auto length = static_cast<ssize_t>(std::strlen(text));
    const int err = write(fd, text, static_cast<std::size_t>(length)) == length ? 0 : errno;
    close(fd);
    return err;
}

// A user namespace of its own in which the caller is root, and a network
// namespace owned by it. The maps must be written from the new namespace
// before any other step needs the caller's uid; setgroups must be denied
// before an unprivileged process may write its gid map.
int enterAsUser() {
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return errno;
    char map[64];
    std::snprintf(map, sizeof map, "0 %u 1\n", static_cast<unsigned>(uid));
    if (const int err = writeProcFile("/proc/self/uid_map", map)) return err;
    if (const int err = writeProcFile("/proc/self/setgroups", "deny\n")) return err;
    std::snprintf(map, sizeof map, "0 %u 1\n", static_cast<unsigned>(gid));
    return writeProcFile("/proc/self/gid_map", map);
}

int bringLoopbackUp() {
    const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) return errno;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    int err = 0;
    if (ioctl(sock, SIOCGIFFLAGS, &request) != 0) {
        err = errno;
    } else {
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        if (ioctl(sock, SIOCSIFFLAGS, &request) != 0) err = errno;
    }
    close(sock);
    return err;
}

}  // namespace

int enterPrivate(bool loopbackUp) {
    int err = 0;
    if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) err = enterAsUser();
    if (err != 0 || !loopbackUp) return err;
    return bringLoopbackUp();
}

}  // namespace netns
