// A seccomp program run as the kernel runs it, and the rows the server's
// filter must decide: each (architecture, call, arguments) with the verdict
// it must get. Used by the confinement test on the tests' own build, and by
// filter_check, built beside the programs for their architecture and C
// library, so that the call numbers are those of the headers the programs
// are built with. Header-only, with no heap: filter_check is built with the
// programs' toolchain, which has no C++ run-time library.
#pragma once

#include "syscall_filter.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace filter_rows {

using tcp::filter::SockFilter;

// The architectures' audit numbers, spelt again here rather than taken
// from the filter, so that a wrong one there fails.
inline constexpr std::uint32_t kX8664 = 0xc000003eU;
inline constexpr std::uint32_t kI386 = 0x40000003U;
inline constexpr std::uint32_t kAarch64 = 0xc00000b7U;
inline constexpr std::uint32_t kArm = 0x40000028U;
#if defined(__x86_64__)
inline constexpr std::uint32_t kOwnArch = kX8664;
#elif defined(__aarch64__)
inline constexpr std::uint32_t kOwnArch = kAarch64;
#endif

// What the kernel does with the call: the seccomp actions, spelt again.
enum class Verdict : std::uint8_t { Allowed, Refused, Killed, Other, Invalid };

constexpr Verdict verdictOf(std::uint32_t action) noexcept {
    if (action == 0x7fff0000U) return Verdict::Allowed;            // SECCOMP_RET_ALLOW
    if (action == (0x00050000U | EPERM)) return Verdict::Refused;  // SECCOMP_RET_ERRNO with EPERM
    if (action == 0x80000000U) return Verdict::Killed;             // SECCOMP_RET_KILL_PROCESS
    return Verdict::Other;
}

constexpr const char* verdictName(Verdict verdict) noexcept {
    switch (verdict) {
    case Verdict::Allowed:
        return "allowed";
    case Verdict::Refused:
        return "refused with EPERM";
    case Verdict::Killed:
        return "killed";
    case Verdict::Other:
        return "another action";
    case Verdict::Invalid:
        return "a program the kernel refuses";
    }
    return "?";
}

// struct seccomp_data as the filter sees it.
struct Call {
    std::uint32_t arch;
    std::uint32_t nr;
    std::array<std::uint64_t, 6> args;
};

// The 32-bit word at byte offset k of the call's seccomp_data, low words
// first (both architectures are little-endian); k is checked by validate.
constexpr std::uint32_t wordAt(const Call& call, std::uint32_t k) noexcept {
    const std::uint32_t index = k / 4;
    if (index == 0) return call.nr;
    if (index == 1) return call.arch;
    if (index < 4) return 0;  // instruction_pointer
    const std::uint64_t arg = call.args[(index - 4) / 2];
    return static_cast<std::uint32_t>(index % 2 == 0 ? arg : arg >> 32U);
}

inline constexpr std::uint16_t kLdAbsW = 0x20;
inline constexpr std::uint16_t kJmpClass = 0x05;
inline constexpr std::uint16_t kJeq = 0x15;
inline constexpr std::uint16_t kJgt = 0x25;
inline constexpr std::uint16_t kJge = 0x35;
inline constexpr std::uint16_t kJset = 0x45;
inline constexpr std::uint16_t kRet = 0x06;
inline constexpr std::uint32_t kSeccompDataSize = 64;
inline constexpr std::size_t kMaxInstructions = 4096;

// Whether the kernel would load the program: only the instructions a
// filter of this kind uses, loads of whole aligned words of seccomp_data,
// jumps that land inside it, and a return last.
constexpr bool validate(std::span<const SockFilter> program) noexcept {
    if (program.empty() || program.size() > kMaxInstructions) return false;
    for (std::size_t i = 0; i < program.size(); ++i) {
        const SockFilter& op = program[i];
        if (op.code == kLdAbsW) {
            if (op.k % 4 != 0 || op.k >= kSeccompDataSize) return false;
        } else if (op.code == kJeq || op.code == kJgt || op.code == kJge || op.code == kJset) {
            if (i + 1 + op.jt >= program.size() || i + 1 + op.jf >= program.size()) return false;
        } else if (op.code != kRet) {
            return false;
        }
    }
    return program.back().code == kRet;
}

// The verdict of the program on the call, run as the kernel runs it.
constexpr Verdict run(std::span<const SockFilter> program, const Call& call) noexcept {
    if (!validate(program)) return Verdict::Invalid;
    std::uint32_t accumulator = 0;
    for (std::size_t pc = 0; pc < program.size(); ++pc) {
        const SockFilter& op = program[pc];
        if (op.code == kRet) return verdictOf(op.k);
        if (op.code == kLdAbsW) {
            accumulator = wordAt(call, op.k);
            continue;
        }
        bool taken = false;
        if (op.code == kJeq) taken = accumulator == op.k;
        if (op.code == kJgt) taken = accumulator > op.k;
        if (op.code == kJge) taken = accumulator >= op.k;
        if (op.code == kJset) taken = (accumulator & op.k) != 0;
        pc += taken ? op.jt : op.jf;
    }
    return Verdict::Invalid;
}

struct Row {
    const char* name;
    Call call;
    Verdict verdict;
};

// A call of this architecture; arguments as the C library passes them, an
// int sign-extended.
template <typename... Args>
constexpr Call call(long nr, Args... args) noexcept {
    return {kOwnArch, static_cast<std::uint32_t>(nr), {static_cast<std::uint64_t>(static_cast<long>(args))...}};
}
constexpr Call onArch(std::uint32_t arch, long nr) noexcept {
    return {arch, static_cast<std::uint32_t>(nr), {}};
}

inline constexpr long kFd = 4;
inline constexpr long kPage = 4096;

inline constexpr Row kRows[] = {
    // Each call the server makes once it listens, as it makes it.
    {"Accept4", call(SYS_accept4, 3, 0, 0, SOCK_CLOEXEC), Verdict::Allowed},
    {"Recvfrom", call(SYS_recvfrom, kFd, 0, 1024, MSG_DONTWAIT, 0, 0), Verdict::Allowed},
    {"Sendto", call(SYS_sendto, kFd, 0, 1024, MSG_DONTWAIT | MSG_NOSIGNAL, 0, 0), Verdict::Allowed},
    {"Writev", call(SYS_writev, 1, 0, 4), Verdict::Allowed},
    {"Close", call(SYS_close, kFd), Verdict::Allowed},
    {"EpollCreate1", call(SYS_epoll_create1, O_CLOEXEC), Verdict::Allowed},
    {"EpollCtl", call(SYS_epoll_ctl, 5, 1, kFd, 0), Verdict::Allowed},
    {"ClockGettime", call(SYS_clock_gettime, 1, 0), Verdict::Allowed},
    {"Brk", call(SYS_brk, 0), Verdict::Allowed},
    {"Munmap", call(SYS_munmap, 0, kPage), Verdict::Allowed},
    {"RestartSyscall", call(SYS_restart_syscall), Verdict::Allowed},
    {"ExitGroup", call(SYS_exit_group, 1), Verdict::Allowed},
    {"SetsockoptNoDelay", call(SYS_setsockopt, kFd, IPPROTO_TCP, TCP_NODELAY, 0, 4), Verdict::Allowed},
    {"GetsockoptTcpInfo", call(SYS_getsockopt, kFd, IPPROTO_TCP, TCP_INFO, 0, 0), Verdict::Allowed},
    {"IoctlFionbio", call(SYS_ioctl, 3, FIONBIO, 0), Verdict::Allowed},
    {"MmapReadWrite", call(SYS_mmap, 0, kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0),
     Verdict::Allowed},
    {"MadviseFree", call(SYS_madvise, 0, kPage, MADV_FREE), Verdict::Allowed},
// Each C library's waits on each architecture, the other spellings refused.
#if defined(__x86_64__)
    {"Poll", call(SYS_poll, 0, 1, 10'000), Verdict::Allowed},
    {"PpollOnX8664", call(SYS_ppoll, 0, 1, 0, 0, 8), Verdict::Refused},
#else
    {"Ppoll", call(SYS_ppoll, 0, 1, 0, 0, 8), Verdict::Allowed},
#endif
#if defined(__x86_64__) && defined(__GLIBC__)
    {"EpollWait", call(SYS_epoll_wait, 5, 0, 256, 10'000), Verdict::Allowed},
    {"EpollPwaitUnderGlibc", call(SYS_epoll_pwait, 5, 0, 256, 10'000, 0, 8), Verdict::Refused},
#else
    {"EpollPwait", call(SYS_epoll_pwait, 5, 0, 256, 10'000, 0, 8), Verdict::Allowed},
#endif
#if defined(__x86_64__) && !defined(__GLIBC__)
    {"EpollWaitUnderMusl", call(SYS_epoll_wait, 5, 0, 256, 10'000), Verdict::Refused},
#endif
    // The checked calls with any other arguments.
    {"SetsockoptAttachFilter", call(SYS_setsockopt, kFd, SOL_SOCKET, SO_ATTACH_FILTER, 0, 16), Verdict::Refused},
    {"SetsockoptReceiveTimeout", call(SYS_setsockopt, kFd, SOL_SOCKET, SO_RCVTIMEO, 0, 16), Verdict::Refused},
    {"SetsockoptOtherTcpOption", call(SYS_setsockopt, kFd, IPPROTO_TCP, TCP_CONGESTION, 0, 4), Verdict::Refused},
    {"SetsockoptNoDelayNumberAtSocketLevel", call(SYS_setsockopt, kFd, SOL_SOCKET, TCP_NODELAY, 0, 4),
     Verdict::Refused},
    {"SetsockoptNoDelayNumberAtIpLevel", call(SYS_setsockopt, kFd, IPPROTO_IP, TCP_NODELAY, 0, 4), Verdict::Refused},
    {"GetsockoptOtherTcpOption", call(SYS_getsockopt, kFd, IPPROTO_TCP, TCP_NODELAY, 0, 0), Verdict::Refused},
    {"GetsockoptPeerCredentials", call(SYS_getsockopt, kFd, SOL_SOCKET, SO_PEERCRED, 0, 0), Verdict::Refused},
    {"GetsockoptTcpInfoNumberAtSocketLevel", call(SYS_getsockopt, kFd, SOL_SOCKET, TCP_INFO, 0, 0), Verdict::Refused},
    {"IoctlWindowSize", call(SYS_ioctl, 1, TIOCGWINSZ, 0), Verdict::Refused},
    {"IoctlAsync", call(SYS_ioctl, 3, FIOASYNC, 0), Verdict::Refused},
    {"MmapReadExec", call(SYS_mmap, 0, kPage, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0),
     Verdict::Refused},
    {"MmapExecOnly", call(SYS_mmap, 0, kPage, PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0), Verdict::Refused},
    {"MadviseDontNeed", call(SYS_madvise, 0, kPage, MADV_DONTNEED), Verdict::Refused},
    {"MadviseRemove", call(SYS_madvise, 0, kPage, MADV_REMOVE), Verdict::Refused},
    // Calls the server never makes once it listens.
    {"Openat", call(SYS_openat, -100, 0, O_RDONLY), Verdict::Refused},
    {"Socket", call(SYS_socket, AF_INET, SOCK_STREAM, 0), Verdict::Refused},
    {"Connect", call(SYS_connect, kFd, 0, 16), Verdict::Refused},
    {"Bind", call(SYS_bind, kFd, 0, 16), Verdict::Refused},
    {"Listen", call(SYS_listen, kFd, 16), Verdict::Refused},
    {"Execve", call(SYS_execve, 0, 0, 0), Verdict::Refused},
    {"Pipe2", call(SYS_pipe2, 0, O_CLOEXEC), Verdict::Refused},
    {"Mprotect", call(SYS_mprotect, 0, kPage, PROT_READ | PROT_EXEC), Verdict::Refused},
    {"Prctl", call(SYS_prctl, 0, 0), Verdict::Refused},
    {"Ptrace", call(SYS_ptrace, 0, 1), Verdict::Refused},
    {"Kill", call(SYS_kill, 1, 9), Verdict::Refused},
    {"NumberOfNoCall", call(1000), Verdict::Refused},
// Calls of another architecture or ABI, whose numbers mean other calls.
#if defined(__x86_64__)
    {"I386Close", onArch(kI386, 6), Verdict::Killed},
    {"Aarch64Close", onArch(kAarch64, 57), Verdict::Killed},
    {"X32Close", call(0x40000000L | SYS_close), Verdict::Killed},
    {"X32Openat", call(0x40000000L | SYS_openat), Verdict::Killed},
    // A tracer's skip of a call: nothing runs, refused like a call outside
    // the list.
    {"TracerSkip", call(-1), Verdict::Refused},
#else
    {"ArmClose", onArch(kArm, 6), Verdict::Killed},
    {"X8664Close", onArch(kX8664, 3), Verdict::Killed},
#endif
    {"OwnNumberOnAnotherArchitecture", onArch(kOwnArch ^ 0x1U, SYS_close), Verdict::Killed},
};

}  // namespace filter_rows
