#include "limits.hpp"

#include "unique_fd.hpp"

#include <fcntl.h>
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
constexpr rlim_t kMostDescriptors = rlim_t{1} << 30;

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

}  // namespace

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
    return static_cast<long>(limit.rlim_cur < kMostDescriptors ? limit.rlim_cur : kMostDescriptors);
}

}  // namespace tcp
