// Confines itself as the server does, or in part, then makes calls that the
// confinement must refuse or let through, and prints how each went:
// "NAME: ok" or "NAME: ERROR TEXT". Modes:
//   filter    no new privileges and the seccomp filter
//   landlock  no new privileges and Landlock; first line "abi N"
//   i386      the filter, then a call of the i386 ABI (ends the process)
//   x32       the filter, then a call of the x32 ABI (ends the process)

#include "confine.hpp"
#include "endpoint.hpp"
#include "output.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace {

void report(std::string_view name, bool ok) {
    const int err = errno;
    if (ok) {
        tcp::printLine(name, std::string_view(": ok"));
    } else {
        tcp::printLine(name, std::string_view(": "), tcp::errnoText(err).view());
    }
}

bool confined(const tcp::ConfineResult& result) {
    if (result.call == nullptr) return true;
    tcp::printLine(std::string_view(result.call), std::string_view(": "), tcp::errnoText(result.err).view());
    return false;
}

// The calls the server makes once it listens, and some that it never does.
void probeFilter() {
    int fds[2] = {-1, -1};
    report("pipe2", ::pipe2(fds, O_CLOEXEC) == 0);  // never made: refused
    report("open", ::open("/dev/null", O_RDONLY | O_CLOEXEC) >= 0);
    report("socket", ::socket(AF_INET, SOCK_STREAM, 0) >= 0);
    char* const argv[] = {const_cast<char*>("/bin/true"), nullptr};
    report("execve", ::execve(argv[0], argv, nullptr) == 0);
    winsize size{};
    report("ioctl TIOCGWINSZ", ::ioctl(1, TIOCGWINSZ, &size) == 0);
    int nonBlocking = 0;
    report("ioctl FIONBIO", ::ioctl(1, FIONBIO, &nonBlocking) == 0);
    void* exec = ::mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    report("mmap exec", exec != MAP_FAILED);
    void* data = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    report("mmap", data != MAP_FAILED);
    report("munmap", data != MAP_FAILED && ::munmap(data, 4096) == 0);
    report("brk", ::syscall(SYS_brk, 0L) > 0);
    timespec now{};
    report("clock_gettime", ::syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &now) == 0);
    const int poller = ::epoll_create1(EPOLL_CLOEXEC);
    report("epoll_create1", poller >= 0);
    epoll_event event{};
    event.events = EPOLLOUT;
    report("epoll_ctl", ::epoll_ctl(poller, EPOLL_CTL_ADD, 1, &event) == 0);
    report("epoll_wait", ::epoll_wait(poller, &event, 1, 0) == 1);
    pollfd entry{1, POLLOUT, 0};
    report("poll", ::poll(&entry, 1, 0) == 1);
    report("close", ::close(poller) == 0);
}

// What Landlock leaves: no file, and from ABI 4 no TCP bind or connect.
void probeLandlock(int abi) {
    report("open", ::open("/dev/null", O_RDONLY | O_CLOEXEC) >= 0);
    const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    report("socket", sock >= 0);
    sockaddr_in address = tcp::endpointAddress();
    address.sin_port = 0;
    report("bind", ::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0);
    const sockaddr_in server = tcp::endpointAddress();
    report("connect", ::connect(sock, reinterpret_cast<const sockaddr*>(&server), sizeof server) == 0);
    tcp::Text line;
    tcp::append(line, "abi ");
    tcp::appendDecimal(line, abi);
    tcp::printLine(line.view());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const std::string_view mode = argv[1];
    if (!confined(tcp::forbidNewPrivileges())) return 1;
    if (mode == "landlock") {
        const int abi = tcp::restrictWithLandlock(tcp::landlockAbi());
        probeLandlock(abi);
        return 0;
    }
    if (!confined(tcp::installSyscallFilter())) return 1;
    if (mode == "filter") {
        probeFilter();
    } else if (mode == "i386") {
#if defined(__x86_64__)
        long result = 20;  // getpid in the i386 ABI
        asm volatile("int $0x80" : "+a"(result) : : "memory");
#endif
    } else if (mode == "x32") {
#if defined(__x86_64__)
        ::syscall(SYS_getpid | 0x40000000);
#endif
    }
    tcp::printLine(std::string_view("still here"));
    return 0;
}
