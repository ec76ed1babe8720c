#include "cgroup.hpp"

#include "unique_fd.hpp"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <string_view>

namespace tcp {
namespace {

// cgroup v1 writes no limit as a number near 2^63.
constexpr std::int64_t kNoLimitAbove = std::int64_t{1} << 60;

constexpr std::int64_t kMostValue = std::numeric_limits<std::int64_t>::max();

// Room for a mountinfo or memory.stat line; a longer one (an overlay's
// options) is passed over, and no cgroup mount's line is that long.
constexpr std::size_t kLineRoom = std::size_t{3} * PATH_MAX;

// Room for /proc/self/cgroup, which the kernel gives whole in one read.
constexpr std::size_t kCgroupTextRoom = 8192;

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
        // An empty view may have no data at all, which memcpy may not take.
        if (!piece.empty()) std::memcpy(to + length, piece.data(), piece.size());
        length += piece.size();
    }
    to[length] = '\0';
    return true;
}

// The decimal number at the front of text into value, held at the largest
// value rather than overflowing; how many digits it has.
std::size_t numberAt(std::string_view text, std::int64_t& value) noexcept {
    constexpr std::int64_t kBase = 10;
    value = 0;
    std::size_t i = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const std::int64_t digit = text[i] - '0';
        value = value > (kMostValue - digit) / kBase ? kMostValue : value * kBase + digit;
    }
    return i;
}

// The number that the file at path begins with; false when it cannot be
// read or begins with none (cgroup v2 writes "max" for no limit).
bool readNumber(const char* path, std::int64_t& value) noexcept {
    constexpr std::size_t kDigits = 32;
    char text[kDigits];
    const ssize_t got = readStart(path, text, sizeof text);
    if (got <= 0) return false;
    // A number longer than what was read is held at the largest value, which
    // reads as no limit.
    return numberAt(std::string_view(text, static_cast<std::size_t>(got)), value) > 0;
}

// The number in the file name in directory dir.
bool readNumberIn(std::string_view dir, const char* name, std::int64_t& value) noexcept {
    char path[PATH_MAX];
    return joinPath(path, {dir, "/", name}) && readNumber(path, value);
}

// A file read one line at a time through a fixed buffer.
struct LineReader {
    UniqueFd file;
    char buf[kLineRoom];
    std::size_t begin = 0;
    std::size_t end = 0;
};

// Moves what is left of the buffer to its front and reads more after it (or,
// when one line fills it all, drops that and reads afresh); false at the
// end of the file or on an error.
bool refill(LineReader& reader, bool& overlong) noexcept {
    if (reader.begin == 0 && reader.end == sizeof reader.buf) {
        overlong = true;
        reader.end = 0;
    } else {
        std::memmove(reader.buf, reader.buf + reader.begin, reader.end - reader.begin);
        reader.end -= reader.begin;
        reader.begin = 0;
    }
    ssize_t got = 0;
    do {
        got = ::read(reader.file.get(), reader.buf + reader.end, sizeof reader.buf - reader.end);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) return false;
    reader.end += static_cast<std::size_t>(got);
    return true;
}

// The next line without its line feed, a last one without it included; a
// line longer than the buffer is passed over. False at the end of the file
// or on an error.
bool nextLine(LineReader& reader, std::string_view& line) noexcept {
    bool overlong = false;
    for (;;) {
        const char* start = reader.buf + reader.begin;
        const void* feed = std::memchr(start, '\n', reader.end - reader.begin);
        if (feed != nullptr) {
            const auto length = static_cast<std::size_t>(static_cast<const char*>(feed) - start);
            line = std::string_view(start, length);
            reader.begin += length + 1;
            if (!overlong) return true;
            overlong = false;
            continue;
        }
        if (!refill(reader, overlong)) {
            if (overlong || reader.end == 0) return false;
            line = std::string_view(reader.buf, reader.end);
            reader.begin = reader.end;
            return true;
        }
    }
}

// The first blank-separated field of text, taken off its front; false when
// none is left.
bool takeField(std::string_view& text, std::string_view& field) noexcept {
    const std::size_t start = text.find_first_not_of(' ');
    if (start == std::string_view::npos) return false;
    text.remove_prefix(start);
    const std::size_t end = text.find(' ');
    field = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end);
    return true;
}

// Whether a comma-separated list names item.
bool listNames(std::string_view list, std::string_view item) noexcept {
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        if (list.substr(0, comma) == item) return true;
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    }
    return false;
}

// The fields of a mountinfo line that say what is mounted where: "ID PARENT
// MAJOR:MINOR ROOT MOUNT-POINT OPTIONS [OPTIONAL...] - TYPE SOURCE
// SUPER-OPTIONS". Root and mount point are as the kernel escapes them.
struct MountLine {
    std::string_view root;
    std::string_view mountPoint;
    std::string_view type;
    std::string_view superOptions;
};

bool parseMountLine(std::string_view line, MountLine& mount) noexcept {
    constexpr int kRootField = 3;
    constexpr int kMountPointField = 4;
    constexpr int kFirstOptionalField = 6;
    std::string_view field;
    int index = 0;
    for (; takeField(line, field); ++index) {
        if (index == kRootField) mount.root = field;
        if (index == kMountPointField) mount.mountPoint = field;
        if (index >= kFirstOptionalField && field == "-") break;
    }
    std::string_view source;
    return index >= kFirstOptionalField && takeField(line, mount.type) && takeField(line, source) &&
           takeField(line, mount.superOptions);
}

// A path from mountinfo with its escapes (\040 for a space, \011, \012,
// \134) undone, into to; false when it does not fit.
bool unescape(std::string_view escaped, char (&to)[PATH_MAX], std::string_view& path) noexcept {
    constexpr std::size_t kEscapeLength = 4;
    constexpr int kOctal = 8;
    std::size_t length = 0;
    for (std::size_t i = 0; i < escaped.size(); ++length) {
        if (length + 1 >= sizeof to) return false;
        const std::string_view rest = escaped.substr(i);
        const bool octal = rest.size() >= kEscapeLength && rest[0] == '\\' &&
                           rest.substr(1, kEscapeLength - 1).find_first_not_of("01234567") == std::string_view::npos;
        if (octal) {
            to[length] = static_cast<char>(((rest[1] - '0') * kOctal + (rest[2] - '0')) * kOctal + (rest[3] - '0'));
            i += kEscapeLength;
        } else {
            to[length] = rest[0];
            ++i;
        }
    }
    to[length] = '\0';
    path = std::string_view(to, length);
    return true;
}

// Whether a mount on at covers the directory dir: at is dir or an ancestor.
bool covers(std::string_view at, std::string_view dir) noexcept {
    if (at == "/") return true;
    return dir.starts_with(at) && (dir.size() == at.size() || dir[at.size()] == '/');
}

// Whether a path has a ".." step: a cgroup outside the namespace's root
// reads so, and lies outside every mount of the namespace's.
bool stepsUp(std::string_view path) noexcept {
    for (std::size_t at = path.find(".."); at != std::string_view::npos; at = path.find("..", at + 1)) {
        const std::size_t after = at + 2;
        if ((at == 0 || path[at - 1] == '/') && (after == path.size() || path[after] == '/')) return true;
    }
    return false;
}

// What of the cgroup path lies below root, a directory of the hierarchy:
// empty for root itself; false when the path is not within it.
bool pathBelow(std::string_view path, std::string_view root, std::string_view& rest) noexcept {
    if (stepsUp(path) || stepsUp(root)) return false;
    if (root == "/") root = std::string_view();
    if (!path.starts_with(root)) return false;
    rest = path.substr(root.size());
    if (rest == "/") rest = std::string_view();
    return rest.empty() || rest.front() == '/';
}

// The mount that shows the cgroup: its mount point, and the cgroup's path
// below the mount's root.
struct CgroupMount {
    char mountPoint[PATH_MAX];
    std::string_view below;
    bool found = false;
};

// Whether a mountinfo line mounts the hierarchy of the given version.
bool mountsHierarchy(const MountLine& mount, int version) noexcept {
    if (version == 2) return mount.type == "cgroup2";
    return mount.type == "cgroup" && listNames(mount.superOptions, "memory");
}

// Takes one mountinfo line into the choice. A mount listed later on the
// same directory or an ancestor hides the one chosen (mounts are listed in
// the order they were made); of those that show the cgroup, the one that
// shows most of its ancestors is chosen.
void considerMount(std::string_view line, const CgroupPath& where, CgroupMount& chosen) noexcept {
    MountLine mount;
    char decoded[PATH_MAX];
    std::string_view mountPoint;
    if (!parseMountLine(line, mount) || !unescape(mount.mountPoint, decoded, mountPoint)) return;
    if (chosen.found && covers(mountPoint, chosen.mountPoint)) chosen.found = false;
    char rootRoom[PATH_MAX];
    std::string_view root;
    std::string_view below;
    if (!mountsHierarchy(mount, where.version) || !unescape(mount.root, rootRoom, root) ||
        !pathBelow(where.path, root, below)) {
        return;
    }
    if (chosen.found && below.size() < chosen.below.size()) return;
    std::memcpy(chosen.mountPoint, mountPoint.data(), mountPoint.size() + 1);
    chosen.below = below;
    chosen.found = true;
}

// The prefix of every path read: root without its trailing slashes.
std::string_view prefixOf(const char* root) noexcept {
    std::string_view prefix(root);
    while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
    return prefix;
}

// The mount of the hierarchy that shows the cgroup where, from
// prefix/proc/self/mountinfo.
bool findMount(std::string_view prefix, const CgroupPath& where, CgroupMount& chosen) noexcept {
    char path[PATH_MAX];
    if (!joinPath(path, {prefix, "/proc/self/mountinfo"})) return false;
    LineReader reader;
    reader.file.reset(::open(path, O_RDONLY | O_CLOEXEC));
    if (!reader.file) return false;
    std::string_view line;
    while (nextLine(reader, line)) considerMount(line, where, chosen);
    return chosen.found;
}

// The inactive file pages that the memory.stat in dir gives under key; 0
// when it gives none.
std::int64_t inactiveFileIn(std::string_view dir, std::string_view key) noexcept {
    char path[PATH_MAX];
    if (!joinPath(path, {dir, "/memory.stat"})) return 0;
    LineReader reader;
    reader.file.reset(::open(path, O_RDONLY | O_CLOEXEC));
    if (!reader.file) return 0;
    std::string_view line;
    while (nextLine(reader, line)) {
        if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ' ') continue;
        std::int64_t value = 0;
        return numberAt(line.substr(key.size() + 1), value) > 0 ? value : 0;
    }
    return 0;
}

// What the limit in dir leaves free of it, or -1 where it sets none.
std::int64_t leftIn(std::string_view dir, const MemoryCgroup& group) noexcept {
    std::int64_t limit = 0;
    if (!readNumberIn(dir, group.limitFile, limit) || limit >= kNoLimitAbove) return -1;
    std::int64_t usage = 0;
    if (!readNumberIn(dir, group.usageFile, usage)) usage = 0;
    const std::int64_t inactive = inactiveFileIn(dir, group.inactiveFileKey);
    const std::int64_t workingSet = usage > inactive ? usage - inactive : 0;
    return limit > workingSet ? limit - workingSet : 0;
}

}  // namespace

bool memoryCgroupOf(std::string_view procSelfCgroup, CgroupPath& where) noexcept {
    std::string_view rest = procSelfCgroup;
    bool v2 = false;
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
        if (listNames(controllers, "memory")) {
            where = {path, 1};
            return true;
        }
        if (!v2 && line.substr(0, first) == "0" && controllers.empty() && !path.empty()) {
            where = {path, 2};
            v2 = true;
        }
    }
    return v2;
}

bool findMemoryCgroup(const char* root, MemoryCgroup& group) noexcept {
    const std::string_view prefix = prefixOf(root);
    char path[PATH_MAX];
    char text[kCgroupTextRoom];
    if (!joinPath(path, {prefix, "/proc/self/cgroup"})) return false;
    const ssize_t got = readStart(path, text, sizeof text);
    CgroupPath where{};
    if (got < 0 || !memoryCgroupOf(std::string_view(text, static_cast<std::size_t>(got)), where)) return false;
    CgroupMount mount;
    if (!findMount(prefix, where, mount)) return false;
    // A hierarchy mounted on / itself adds nothing before the path below it.
    const std::string_view mountPoint = std::string_view(mount.mountPoint) == "/" ? "" : mount.mountPoint;
    if (!joinPath(group.dir, {prefix, mountPoint, mount.below})) return false;
    group.rootLength = prefix.size() + mountPoint.size();
    if (where.version == 2) {
        group.limitFile = "memory.max";
        group.usageFile = "memory.current";
        group.inactiveFileKey = "inactive_file";
    } else {
        group.limitFile = "memory.limit_in_bytes";
        group.usageFile = "memory.usage_in_bytes";
        group.inactiveFileKey = "total_inactive_file";
    }
    return true;
}

std::int64_t memoryLeft(const char* root) noexcept {
    MemoryCgroup group{};
    if (!findMemoryCgroup(root, group)) return -1;
    // Each limit bounds its cgroup's working set, that of those below it
    // included: what is left is the least that any of them leaves. The walk
    // takes in the visible root: in a cgroup namespace, or under a bind
    // mount of a container's cgroup, that is the container's own cgroup,
    // which holds its limit. The hierarchy's real root has no memory.max on
    // v2, and its v1 limit reads as none.
    std::int64_t left = -1;
    for (std::size_t length = std::strlen(group.dir);;) {
        const std::string_view dir(group.dir, length);
        const std::int64_t here = leftIn(dir, group);
        if (here >= 0 && (left < 0 || here < left)) left = here;
        if (length <= group.rootLength) break;
        length = dir.rfind('/');
    }
    return left;
}

}  // namespace tcp
