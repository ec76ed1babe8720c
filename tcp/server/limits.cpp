#include "limits.hpp"

#include "unique_fd.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string_view>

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

// cgroup v1 writes no limit as a number near 2^63.
constexpr std::int64_t kNoLimitAbove = std::int64_t{1} << 60;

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

// Up to size bytes from the start of the file at path into buf, in one
// read: the kernel's small files (/proc, cgroups) come whole in one. Their
// count, or -1 when the file cannot be opened or read.
ssize_t readStart(const char* path, char* buf, std::size_t size) noexcept {
    UniqueFd file(::open(path, O_RDONLY | O_CLOEXEC));
    if (!file) return -1;
    ssize_t got = 0;
    do {
        got = ::read(file.get(), buf, size);
    } while (got < 0 && errno == EINTR);
    return got;
}

// The pieces joined into to; false when they do not fit.
bool joinPath(char (&to)[PATH_MAX], std::initializer_list<std::string_view> pieces) noexcept {
    std::size_t length = 0;
    for (const std::string_view piece : pieces) {
        if (length + piece.size() >= sizeof to) return false;
        std::memcpy(to + length, piece.data(), piece.size());
        length += piece.size();
    }
    to[length] = '\0';
    return true;
}

// The number that the file at path begins with; false when it cannot be
// read or begins with none (cgroup v2 writes "max" for no limit).
bool readNumber(const char* path, std::int64_t& value) noexcept {
    constexpr std::size_t kDigits = 32;
    char text[kDigits];
    const ssize_t got = readStart(path, text, sizeof text);
    constexpr std::int64_t kBase = 10;
    value = 0;
    ssize_t i = 0;
    for (; i < got && text[i] >= '0' && text[i] <= '9'; ++i) {
        // Past kNoLimitAbove the number only says "no limit".
        if (value < kNoLimitAbove) value = value * kBase + (text[i] - '0');
    }
    return i > 0 && i < got;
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

// Puts root and then path in group's dir; false when they do not fit.
bool join(MemoryCgroup& group, std::string_view root, std::string_view path) noexcept {
    if (path == "/") path.remove_prefix(1);
    group.rootLength = root.size();
    return joinPath(group.dir, {root, path});
}

// The number at the front of the file name in directory dir.
bool readNumberIn(std::string_view dir, const char* name, std::int64_t& value) noexcept {
    char path[PATH_MAX];
    return joinPath(path, {dir, "/", name}) && readNumber(path, value);
}

// Whether a comma-separated list of cgroup v1 controllers names memory.
bool namesMemory(std::string_view controllers) noexcept {
    while (!controllers.empty()) {
        const std::size_t comma = controllers.find(',');
        if (controllers.substr(0, comma) == "memory") return true;
        controllers = comma == std::string_view::npos ? std::string_view() : controllers.substr(comma + 1);
    }
    return false;
}

}  // namespace

bool memoryCgroupOf(std::string_view procSelfCgroup, MemoryCgroup& group) noexcept {
    std::string_view rest = procSelfCgroup;
    std::string_view v2;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        // "ID:CONTROLLERS:PATH"
        const std::size_t first = line.find(':');
        const std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
        if (second == std::string_view::npos) continue;
        const std::string_view controllers = line.substr(first + 1, second - first - 1);
        const std::string_view path = line.substr(second + 1);
        if (line.substr(0, first) == "0" && controllers.empty()) v2 = path;
        if (namesMemory(controllers)) {
            group.limitFile = "memory.limit_in_bytes";
            group.usageFile = "memory.usage_in_bytes";
            return join(group, "/sys/fs/cgroup/memory", path);
        }
    }
    if (v2.empty()) return false;
    group.limitFile = "memory.max";
    group.usageFile = "memory.current";
    return join(group, "/sys/fs/cgroup", v2);
}

namespace {

// The memory cgroup that /proc/self/cgroup names for this process.
bool findMemoryCgroup(MemoryCgroup& group) noexcept {
    constexpr std::size_t kMost = 8192;
    char text[kMost];
    const ssize_t got = readStart("/proc/self/cgroup", text, sizeof text);
    return got >= 0 && memoryCgroupOf(std::string_view(text, static_cast<std::size_t>(got)), group);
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

std::int64_t memoryLeft() noexcept {
    MemoryCgroup group{};
    if (!findMemoryCgroup(group)) return -1;
    // Each limit bounds its cgroup's usage, the usage of those below it
    // included: what is left is the least that any of them leaves. The
    // controller's own root has no limit of its own.
    std::int64_t left = -1;
    for (std::size_t length = std::strlen(group.dir); length > group.rootLength;) {
        const std::string_view dir(group.dir, length);
        std::int64_t limit = 0;
        std::int64_t usage = 0;
        if (readNumberIn(dir, group.limitFile, limit) && limit < kNoLimitAbove) {
            if (!readNumberIn(dir, group.usageFile, usage)) usage = 0;
            const std::int64_t here = limit > usage ? limit - usage : 0;
            if (left < 0 || here < left) left = here;
        }
        length = dir.rfind('/');
    }
    return left;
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
