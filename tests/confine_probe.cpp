// Confines itself as the server does, or in part, then makes calls that the
// confinement must refuse or let through, and prints how each went:
// "NAME: ok" or "NAME: ERROR TEXT". Modes:
//   filter    no new privileges and the seccomp filter
//   landlock ABI DIR
//             no new privileges and Landlock as the server sets it at
//             Landlock ABI ABI, then each right it takes away tried on
//             files that it makes in the empty directory DIR first; first
//             line "abi N", the ABI applied
//   i386      the filter, then a call of the i386 ABI (ends the process)
//   x32       the filter, then a call of the x32 ABI (ends the process)

#include "confine.hpp"
#include "endpoint.hpp"
#include "output.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <string>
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

// The calls the server makes once it listens, and some that it never does;
// sock is a TCP socket made before the filter.
void probeFilter(int sock) {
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
    const int on = 1;
    report("setsockopt TCP_NODELAY", ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0);
    report("setsockopt SO_KEEPALIVE", ::setsockopt(sock, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0);
    tcp_info info{};
    socklen_t infoSize = sizeof info;
    report("getsockopt TCP_INFO", ::getsockopt(sock, IPPROTO_TCP, TCP_INFO, &info, &infoSize) == 0);
    int pending = 0;
    socklen_t pendingSize = sizeof pending;
    report("getsockopt SO_ERROR", ::getsockopt(sock, SOL_SOCKET, SO_ERROR, &pending, &pendingSize) == 0);
    void* exec = ::mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    report("mmap exec", exec != MAP_FAILED);
    void* data = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    report("mmap", data != MAP_FAILED);
    report("madvise MADV_FREE", data != MAP_FAILED && ::madvise(data, 4096, MADV_FREE) == 0);
    report("madvise MADV_DONTNEED", data != MAP_FAILED && ::madvise(data, 4096, MADV_DONTNEED) == 0);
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

// The files each right is tried on, made in dir before Landlock.
bool makeFiles(const std::string& dir) {
    const int file = ::open((dir + "/file").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (file < 0 || ::write(file, "data", 4) != 4 || ::close(file) != 0) return false;
    // Empty, so that where it may run its execve fails with ENOEXEC.
    const int exe = ::open((dir + "/exe").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
    if (exe < 0 || ::close(exe) != 0) return false;
    const int doomed = ::open((dir + "/doomed").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (doomed < 0 || ::close(doomed) != 0) return false;
    constexpr std::array kDirs = {"/empty", "/dir", "/dir/inner", "/other"};
    return std::ranges::all_of(kDirs, [&](const char* sub) { return ::mkdir((dir + sub).c_str(), 0700) == 0; });
}

// Each right the server's Landlock rules take away, tried in dir; then TCP
// bind and connect.
void probeLandlock(const std::string& dir, int abi) {
    tcp::Text line;
    tcp::append(line, "abi ");
    tcp::appendDecimal(line, abi);
    tcp::printLine(line.view());
    const std::string exe = dir + "/exe";
    char* const argv[] = {const_cast<char*>(exe.c_str()), nullptr};
    report("execute", ::execve(exe.c_str(), argv, nullptr) == 0);
    const std::string file = dir + "/file";
    report("write file", ::open(file.c_str(), O_WRONLY | O_CLOEXEC) >= 0);
    report("read file", ::open(file.c_str(), O_RDONLY | O_CLOEXEC) >= 0);
    report("read dir", ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) >= 0);
    report("remove dir", ::rmdir((dir + "/empty").c_str()) == 0);
    report("remove file", ::unlink((dir + "/doomed").c_str()) == 0);
    report("make char", ::mknod((dir + "/char").c_str(), S_IFCHR | 0600, makedev(0, 0)) == 0);
    report("make dir", ::mkdir((dir + "/new").c_str(), 0700) == 0);
    report("make reg", ::mknod((dir + "/reg").c_str(), S_IFREG | 0600, 0) == 0);
    report("make sock", ::mknod((dir + "/sock").c_str(), S_IFSOCK | 0600, 0) == 0);
    report("make fifo", ::mknod((dir + "/fifo").c_str(), S_IFIFO | 0600, 0) == 0);
    report("make block", ::mknod((dir + "/block").c_str(), S_IFBLK | 0600, makedev(7, 0)) == 0);
    report("make sym", ::symlink("file", (dir + "/sym").c_str()) == 0);
    report("refer", ::rename((dir + "/dir/inner").c_str(), (dir + "/other/inner").c_str()) == 0);
    report("truncate", ::truncate(file.c_str(), 0) == 0);
    // Opened for neither reading nor writing, which needs no file right,
    // so that only the device's own right decides the ioctl.
    const int device = ::open("/dev/null", O_ACCMODE | O_CLOEXEC);
    termios mode{};
    report("ioctl dev", device >= 0 && ::ioctl(device, TCGETS, &mode) == 0);
    const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = tcp::endpointAddress();
    address.sin_port = 0;
    report("bind tcp", ::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0);
    const sockaddr_in server = tcp::endpointAddress();
    report("connect tcp", ::connect(sock, reinterpret_cast<const sockaddr*>(&server), sizeof server) == 0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const std::string_view mode = argv[1];
    if (mode == "landlock") {
        if (argc != 4) return 2;
        const std::string dir = argv[3];
        if (!makeFiles(dir)) return 3;
        if (!confined(tcp::forbidNewPrivileges())) return 1;
        constexpr int kBase = 10;
        const long abi = std::strtol(argv[2], nullptr, kBase);
        probeLandlock(dir, tcp::restrictWithLandlock(static_cast<int>(abi)));
        return 0;
    }
    const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) return 3;
    if (!confined(tcp::forbidNewPrivileges())) return 1;
    if (!confined(tcp::installSyscallFilter())) return 1;
    if (mode == "filter") {
        probeFilter(sock);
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
