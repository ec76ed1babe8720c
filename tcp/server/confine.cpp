#include "confine.hpp"

#include "syscall_filter.hpp"

#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#ifndef TCP_CONFINE_FILTER
#define TCP_CONFINE_FILTER 1
#endif

namespace tcp {
namespace {

// The kernel's seccomp and Landlock interfaces, spelt out here: musl's
// headers carry no kernel headers, and the musl build takes no others. The
// confinement tests check what the filter and the rules do.
struct SockFprog {
    unsigned short len;
    const filter::SockFilter* filter;
};
constexpr unsigned long kSeccompModeFilter = 2;  // SECCOMP_MODE_FILTER
constexpr std::uint32_t kLandlockVersion = 1;    // LANDLOCK_CREATE_RULESET_VERSION
// LANDLOCK_ACCESS_FS_*: EXECUTE to MAKE_SYM (ABI 1), REFER (2), TRUNCATE
// (3), IOCTL_DEV (5); LANDLOCK_ACCESS_NET_BIND_TCP and CONNECT_TCP (4).
constexpr std::uint64_t kFsAbi1 = (1ULL << 13) - 1;
constexpr std::uint64_t kFsRefer = 1ULL << 13;
constexpr std::uint64_t kFsTruncate = 1ULL << 14;
constexpr std::uint64_t kFsIoctlDev = 1ULL << 15;
constexpr std::uint64_t kNetBindConnectTcp = (1ULL << 0) | (1ULL << 1);
// The Landlock ABIs that brought each of them.
constexpr int kAbiRefer = 2;
constexpr int kAbiTruncate = 3;
constexpr int kAbiNet = 4;
constexpr int kAbiIoctlDev = 5;
struct LandlockRulesetAttr {
    std::uint64_t handledAccessFs;
    std::uint64_t handledAccessNet;
};

// What the kernel answers a null program with: EFAULT where it has seccomp
// filters (it reads the program before it checks anything else), EINVAL
// where it, or an emulator such as qemu's user mode, has none.
int probeSyscallFilters() noexcept {
    return ::prctl(PR_SET_SECCOMP, kSeccompModeFilter, nullptr, 0UL, 0UL) == 0 ? 0 : errno;
}

}  // namespace

ConfineResult forbidNewPrivileges() noexcept {
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1UL, 0UL, 0UL, 0UL) != 0) return {"prctl", errno};
    return {};
}

int landlockAbi() noexcept {
    const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0UL, kLandlockVersion);
    return abi > 0 ? static_cast<int>(abi) : 0;
}

int restrictWithLandlock(int abi) noexcept {
    if (abi < 1) return 0;
    LandlockRulesetAttr attr{kFsAbi1, 0};
    if (abi >= kAbiRefer) attr.handledAccessFs |= kFsRefer;
    if (abi >= kAbiTruncate) attr.handledAccessFs |= kFsTruncate;
    if (abi >= kAbiNet) attr.handledAccessNet = kNetBindConnectTcp;
    if (abi >= kAbiIoctlDev) attr.handledAccessFs |= kFsIoctlDev;
    // Kernels before ABI 4 know only the first field; they take the larger
    // structure as long as the rest is zero.
    const long ruleset = ::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0UL);
    if (ruleset < 0) return 0;
    // No rule: nothing of what is handled is allowed.
    const long restricted = ::syscall(SYS_landlock_restrict_self, ruleset, 0UL);
    ::close(static_cast<int>(ruleset));
    return restricted == 0 ? abi : 0;
}

ConfineResult installSyscallFilter() noexcept {
    // prctl rather than seccomp(2): a service manager's filter that allows
    // the one need not allow the other.
    const int probed = probeSyscallFilters();
    if (probed == EINVAL) return {};
    if (probed != EFAULT && probed != 0) return {"prctl", probed};
    const SockFprog program{static_cast<unsigned short>(filter::kFilter.size()), filter::kFilter.data()};
    if (::prctl(PR_SET_SECCOMP, kSeccompModeFilter, &program, 0UL, 0UL) != 0) return {"prctl", errno};
    return {};
}

ConfineResult confineServer() noexcept {
    const ConfineResult noNewPrivileges = forbidNewPrivileges();
    if (noNewPrivileges.call != nullptr) return noNewPrivileges;
#if TCP_CONFINE_FILTER
    restrictWithLandlock(landlockAbi());
    return installSyscallFilter();
#else
    return {};
#endif
}

}  // namespace tcp
