#include "confine.hpp"

#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>

#ifndef TCP_CONFINE_FILTER
#define TCP_CONFINE_FILTER 1
#endif
#ifndef TCP_CONFINE_SURVEY
#define TCP_CONFINE_SURVEY 0
#endif

namespace tcp {
namespace {

// The kernel's seccomp, BPF and Landlock interfaces, spelt out here: musl's
// headers carry no kernel headers, and the musl build takes no others. The
// confinement tests check what the filter and the rules do.
struct SockFilter {
    std::uint16_t code;
    std::uint8_t jt;
    std::uint8_t jf;
    std::uint32_t k;
};
struct SockFprog {
    unsigned short len;
    const SockFilter* filter;
};
constexpr std::uint16_t kLdAbsW = 0x00 | 0x00 | 0x20;   // BPF_LD | BPF_W | BPF_ABS
constexpr std::uint16_t kJeq = 0x05 | 0x10;             // BPF_JMP | BPF_JEQ | BPF_K
constexpr std::uint16_t kJset = 0x05 | 0x40;            // BPF_JMP | BPF_JSET | BPF_K
constexpr std::uint16_t kRet = 0x06;                    // BPF_RET | BPF_K
constexpr unsigned long kSeccompModeFilter = 2;         // SECCOMP_MODE_FILTER
constexpr std::uint32_t kRetKillProcess = 0x80000000U;  // SECCOMP_RET_KILL_PROCESS
constexpr std::uint32_t kRetErrno = 0x00050000U;        // SECCOMP_RET_ERRNO
constexpr std::uint32_t kRetAllow = 0x7fff0000U;        // SECCOMP_RET_ALLOW
// What a call outside the list gets: EPERM; in a survey build, the end of
// the process, which the kernel logs with the call's number (dmesg), where
// a refusal it logs only to a running audit daemon.
constexpr std::uint32_t kRefuse = TCP_CONFINE_SURVEY ? kRetKillProcess : kRetErrno | EPERM;
// struct seccomp_data: nr, arch, instruction_pointer, args[6]; the low
// word of an argument first on these little-endian machines.
constexpr std::uint32_t kNrOffset = 0;
constexpr std::uint32_t kArchOffset = 4;
constexpr std::uint32_t kArgsOffset = 16;
constexpr std::uint32_t kArgSize = 8;
constexpr std::uint32_t argOffset(int i) noexcept {
    return kArgsOffset + kArgSize * static_cast<std::uint32_t>(i);
}
#if defined(__x86_64__)
constexpr std::uint16_t kJge = 0x05 | 0x30;        // BPF_JMP | BPF_JGE | BPF_K
constexpr std::uint32_t kAuditArch = 0xc000003eU;  // AUDIT_ARCH_X86_64
constexpr std::uint32_t kX32Bit = 0x40000000U;     // __X32_SYSCALL_BIT
constexpr std::uint32_t kNoCall = 0x80000000U;     // negative numbers
#elif defined(__aarch64__)
constexpr std::uint32_t kAuditArch = 0xc00000b7U;  // AUDIT_ARCH_AARCH64
#else
#error "the seccomp filter knows x86-64 and aarch64 only"
#endif
constexpr std::uint32_t kProtExec = 0x4;       // PROT_EXEC
constexpr std::uint32_t kFionbio = 0x5421;     // FIONBIO, the same on both
constexpr std::uint32_t kLandlockVersion = 1;  // LANDLOCK_CREATE_RULESET_VERSION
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

constexpr SockFilter statement(std::uint16_t code, std::uint32_t k) noexcept {
    return {code, 0, 0, k};
}
constexpr SockFilter jump(std::uint16_t code, std::uint32_t k, std::uint8_t jt, std::uint8_t jf) noexcept {
    return {code, jt, jf, k};
}

// The calls the server makes once it listens, the ones of every exchange
// first. Each C library spells some of them its own way: glibc waits for
// events with epoll_wait where musl and every aarch64 build use
// epoll_pwait; aarch64 has no poll, and both libraries use ppoll there.
constexpr std::array kAllowed = {
    SYS_accept4,
    SYS_setsockopt,
    SYS_recvfrom,
    SYS_sendto,
    SYS_writev,
    SYS_close,
    SYS_getsockopt,  // TCP_INFO of a connection whose request is not there yet
#ifdef SYS_poll
    SYS_poll,
#else
    SYS_ppoll,
#endif
#if defined(SYS_epoll_wait) && defined(__GLIBC__)
    SYS_epoll_wait,
#else
    SYS_epoll_pwait,
#endif
    SYS_epoll_ctl,
    SYS_epoll_create1,
    SYS_clock_gettime,    // the vDSO's fallback
    SYS_brk,              // the set-aside table's allocation
    SYS_munmap,           // and its release
    SYS_restart_syscall,  // a wait resumed after a stop
    SYS_exit_group,
};

// The filter: the architecture check, the allow-list, ioctl for FIONBIO
// alone, mmap without PROT_EXEC.
constexpr std::size_t kListSize = kAllowed.size();
// Instructions after the list's last jump: the ioctl and mmap jumps, the
// refusal, then the allowing return at kListSize + 3 relative positions on.
constexpr std::size_t kFilterSize = 4 +
#ifdef __x86_64__
                                    4 +
#endif
                                    kListSize + 2 + 2 + 4 + 4;

constexpr std::array<SockFilter, kFilterSize> makeFilter() noexcept {
    std::array<SockFilter, kFilterSize> f{};
    std::size_t n = 0;
    f[n++] = statement(kLdAbsW, kArchOffset);
    f[n++] = jump(kJeq, kAuditArch, 1, 0);
    f[n++] = statement(kRet, kRetKillProcess);
    f[n++] = statement(kLdAbsW, kNrOffset);
#ifdef __x86_64__
    // -1 is a tracer's skip of the call (strace's fault injection), which
    // runs nothing: refused, as the list would.
    f[n++] = jump(kJge, kNoCall, 0, 1);
    f[n++] = statement(kRet, kRetErrno | EPERM);
    // x32 calls share the architecture and set a bit in the number.
    f[n++] = jump(kJge, kX32Bit, 0, 1);
    f[n++] = statement(kRet, kRetKillProcess);
#endif
    // Layout after the list: jeq ioctl, jeq mmap, ret errno, ret allow,
    // ioctl block (4), mmap block (4).
    for (std::size_t i = 0; i < kListSize; ++i) {
        const auto toAllow = static_cast<std::uint8_t>(kListSize - 1 - i + 3);
        f[n++] = jump(kJeq, static_cast<std::uint32_t>(kAllowed[i]), toAllow, 0);
    }
    constexpr std::uint8_t kToIoctlBlock = 3;
    constexpr std::uint8_t kToMmapBlock = 6;
    f[n++] = jump(kJeq, SYS_ioctl, kToIoctlBlock, 0);
    f[n++] = jump(kJeq, SYS_mmap, kToMmapBlock, 0);
    f[n++] = statement(kRet, kRefuse);
    f[n++] = statement(kRet, kRetAllow);
    // ioctl: the request, a 32-bit number.
    f[n++] = statement(kLdAbsW, argOffset(1));
    f[n++] = jump(kJeq, kFionbio, 0, 1);
    f[n++] = statement(kRet, kRetAllow);
    f[n++] = statement(kRet, kRefuse);
    // mmap: the protection.
    f[n++] = statement(kLdAbsW, argOffset(2));
    f[n++] = jump(kJset, kProtExec, 1, 0);
    f[n++] = statement(kRet, kRetAllow);
    f[n++] = statement(kRet, kRefuse);
    // Fewer instructions than the array holds would leave zeroed ones (ld
    // of offset 0) and no return after them: the kernel refuses that.
    return f;
}

constexpr std::array<SockFilter, kFilterSize> kFilter = makeFilter();
static_assert(kFilter[kFilterSize - 1].code == kRet, "the filter fills its array");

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
    const SockFprog program{static_cast<unsigned short>(kFilter.size()), kFilter.data()};
    // prctl rather than seccomp(2): a service manager's filter that allows
    // the one need not allow the other. EINVAL: the kernel, or an emulator
    // such as qemu's user mode, has no seccomp filters; the server then runs
    // without, as it runs without Landlock where there is none.
    if (::prctl(PR_SET_SECCOMP, kSeccompModeFilter, &program, 0UL, 0UL) != 0 && errno != EINVAL) {
        return {"prctl", errno};
    }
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
