#include "limits.hpp"

#include "unique_fd.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace tcp {
namespace {

constexpr int kDefaultBacklog = 128;
constexpr int kMaxBacklog = 65535;
constexpr std::uint32_t kBacklogOverflow = 16777215;
// The most descriptors the server counts on, whatever its limit.
constexpr rlim_t kDescriptorLimitCap = rlim_t{1} << 30;

// The most descriptor numbers the set-aside table covers: a peer on a
// higher number is never set aside.
constexpr long kTableCap = 1L << 20;

// Descriptors that set-aside peers never take: the epoll instance, the
// connection being taken, and room to spare, so that accepting never fails
// for lack of one because of them.
constexpr long kReserve = 12;

// What a set-aside peer is counted to cost in memory charged to the
// server's cgroup: its socket, its descriptor and epoll entry, and a small
// request arriving. Measured at about 1.5 KiB for an idle one.
constexpr std::int64_t kPeerBytes = 4096;

// Set-aside peers may take at most this share of the memory left at start,
// so that the rest stays for the connections being served and replies.
constexpr std::int64_t kMemoryShare = 2;

bool isFieldSeparator(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The state of reading a backlog from a line, one character at a time, so
// that a line of any length is read only as far as the decision needs.
struct BacklogScan {
    bool inField = false;
    bool digits = false;
    bool overflow = false;
    std::uint32_t value = 0;
};

// Takes the next character of the line; false once the outcome is decided.
bool feedBacklog(BacklogScan& scan, char c) noexcept {
    if (!scan.inField) {
        if (isFieldSeparator(c)) return true;
        scan.inField = true;
    }
    if (c < '0' || c > '9') return false;
    scan.digits = true;
    constexpr std::uint32_t kBase = 10;
    scan.value = scan.value * kBase + static_cast<std::uint32_t>(c - '0');
    if (scan.value >= kBacklogOverflow) {
        scan.overflow = true;
        return false;
    }
    return true;
}

int backlogOf(const BacklogScan& scan) noexcept {
    if (!scan.digits || scan.overflow || scan.value == 0) return kDefaultBacklog;
    return scan.value > kMaxBacklog ? kMaxBacklog : static_cast<int>(scan.value);
}

// Counts the open descriptors below bound by asking poll about each number:
// for where /proc is not mounted.
long pollOpenDescriptors(long bound) noexcept {
    constexpr long kChunk = 1024;
    pollfd probe[kChunk];
    long open = 0;
    for (long base = 0; base < bound; base += kChunk) {
        const long n = bound - base < kChunk ? bound - base : kChunk;
        for (long i = 0; i < n; ++i) probe[i] = {static_cast<int>(base + i), 0, 0};
        if (::poll(probe, static_cast<nfds_t>(n), 0) < 0) return 0;
        for (long i = 0; i < n; ++i) open += (probe[i].revents & POLLNVAL) == 0 ? 1 : 0;
    }
    return open;
}

long openDescriptorsBelow(long bound) noexcept {
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return pollOpenDescriptors(bound);
    long open = 0;
    while (const dirent* entry = ::readdir(dir)) {
        long fd = 0;
        const char* c = entry->d_name;
        constexpr long kBase = 10;
        for (; *c >= '0' && *c <= '9'; ++c) fd = fd * kBase + (*c - '0');
        if (c != entry->d_name && *c == '\0' && fd < bound && fd != ::dirfd(dir)) ++open;
    }
    ::closedir(dir);
    return open;
}

}  // namespace

void setDefaultTimerSlack() noexcept {
    constexpr unsigned long kDefaultSlackNs = 50'000;
    ::prctl(PR_SET_TIMERSLACK, kDefaultSlackNs, 0UL, 0UL, 0UL);
}

int listenBacklog(const char* path) noexcept {
    UniqueFd file(::open(path, O_RDONLY | O_CLOEXEC));
    if (!file) return kDefaultBacklog;
    BacklogScan scan;
    // Enough for any value the file may hold, and a long blank run costs
    // only a few reads.
    constexpr std::size_t kChunk = 256;
    char chunk[kChunk];
    for (;;) {
        const ssize_t got = ::read(file.get(), chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return backlogOf(scan);
        for (ssize_t i = 0; i < got; ++i) {
            if (chunk[i] == '\n' || !feedBacklog(scan, chunk[i])) return backlogOf(scan);
        }
    }
}

long raiseDescriptorLimit() noexcept {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_cur < limit.rlim_max) {
        const rlimit raised{limit.rlim_max, limit.rlim_max};
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    return static_cast<long>(limit.rlim_cur < kDescriptorLimitCap ? limit.rlim_cur : kDescriptorLimitCap);
}

PeerRoom peerRoom(long descriptorLimit, std::int64_t memoryLeftBytes) noexcept {
    const int tableSize = static_cast<int>(descriptorLimit < kTableCap ? descriptorLimit : kTableCap);
    long peers = tableSize - openDescriptorsBelow(tableSize) - kReserve;
    if (memoryLeftBytes >= 0) {
        const std::int64_t byMemory = memoryLeftBytes / kMemoryShare / kPeerBytes;
        if (byMemory < peers) peers = static_cast<long>(byMemory);
    }
    return {tableSize, peers > 0 ? peers : 0};
}

}  // namespace tcp
