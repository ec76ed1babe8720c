#include "netns.hpp"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace netns {

int enterPrivate(bool loopbackUp) {
    if (unshare(CLONE_NEWNET) != 0) return errno;
    if (!loopbackUp) return 0;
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

}  // namespace netns
