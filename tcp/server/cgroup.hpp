// The server's memory cgroup: which cgroup of the memory controller's
// hierarchy holds the process, where that hierarchy is mounted, and what the
// limits on that cgroup and on its ancestors up to the visible root leave
// free. Every file is read under a root directory: "/" for the server, a
// fixture tree for the tests.
#pragma once

#include <limits.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tcp {

// The process's place in the memory controller's hierarchy, as a text in the
// form of /proc/self/cgroup gives it: a path within the hierarchy, and the
// hierarchy's cgroup version (1 or 2).
struct CgroupPath {
    std::string_view path;
    int version;
};

// The v1 memory controller's line where the text has one, else the v2
// hierarchy's ("0::"); false for neither.
bool memoryCgroupOf(std::string_view procSelfCgroup, CgroupPath& where) noexcept;

// A memory cgroup as the process sees it: the directory of its files, the
// length at the front of it of the visible root's directory (where the
// hierarchy is mounted), and the names of its files and of the inactive file
// pages' entry in its memory.stat.
struct MemoryCgroup {
    char dir[PATH_MAX];
    std::size_t rootLength;
    const char* limitFile;
    const char* usageFile;
    std::string_view inactiveFileKey;
};

// The memory cgroup that root/proc/self/cgroup names, found under the mount
// of its hierarchy that root/proc/self/mountinfo gives; false when no mount
// of it holds that cgroup, or its directory's path is too long.
bool findMemoryCgroup(const char* root, MemoryCgroup& group) noexcept;

// Bytes that the limits on the memory cgroup and on each ancestor up to the
// visible root, the root included, leave free now: the least of each limit
// less its cgroup's working set (the usage less the inactive file pages,
// which the kernel reclaims on demand); -1 when no limit is known.
std::int64_t memoryLeft(const char* root = "/") noexcept;

}  // namespace tcp
