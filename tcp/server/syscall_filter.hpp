// The server's seccomp filter, a BPF program built at compile time: the
// architecture check, the calls the server makes once it listens, and the
// arguments it makes some of them with. confine.cpp installs it; the tests
// run it, call by call, in an evaluator.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <limits>

#ifndef TCP_CONFINE_SURVEY
#define TCP_CONFINE_SURVEY 0
#endif

namespace tcp::filter {

// The kernel's seccomp and BPF interfaces, spelt out here: musl's headers
// carry no kernel headers, and the musl build takes no others.
struct SockFilter {
    std::uint16_t code;
    std::uint8_t jt;
    std::uint8_t jf;
    std::uint32_t k;
};
inline constexpr std::uint16_t kLdAbsW = 0x00 | 0x00 | 0x20;   // BPF_LD | BPF_W | BPF_ABS
inline constexpr std::uint16_t kJeq = 0x05 | 0x10;             // BPF_JMP | BPF_JEQ | BPF_K
inline constexpr std::uint16_t kJge = 0x05 | 0x30;             // BPF_JMP | BPF_JGE | BPF_K
inline constexpr std::uint16_t kJset = 0x05 | 0x40;            // BPF_JMP | BPF_JSET | BPF_K
inline constexpr std::uint16_t kRet = 0x06;                    // BPF_RET | BPF_K
inline constexpr std::uint32_t kRetKillProcess = 0x80000000U;  // SECCOMP_RET_KILL_PROCESS
inline constexpr std::uint32_t kRetErrno = 0x00050000U;        // SECCOMP_RET_ERRNO
inline constexpr std::uint32_t kRetAllow = 0x7fff0000U;        // SECCOMP_RET_ALLOW
// What a call outside the list gets: EPERM; in a survey build, the end of
// the process, which the kernel logs with the call's number (dmesg), where
// a refusal it logs only to a running audit daemon.
inline constexpr std::uint32_t kRefuse = TCP_CONFINE_SURVEY ? kRetKillProcess : kRetErrno | EPERM;
// struct seccomp_data: nr, arch, instruction_pointer, args[6]; the low
// word of an argument first on these little-endian machines.
inline constexpr std::uint32_t kNrOffset = 0;
inline constexpr std::uint32_t kArchOffset = 4;
inline constexpr std::uint32_t kArgsOffset = 16;
inline constexpr std::uint32_t kArgSize = 8;
constexpr std::uint32_t argOffset(std::uint32_t i) noexcept {
    return kArgsOffset + kArgSize * i;
}
#if defined(__x86_64__)
inline constexpr std::uint32_t kAuditArch = 0xc000003eU;  // AUDIT_ARCH_X86_64
inline constexpr std::uint32_t kX32Bit = 0x40000000U;     // __X32_SYSCALL_BIT
inline constexpr std::uint32_t kNoCall = 0x80000000U;     // negative numbers
#elif defined(__aarch64__)
inline constexpr std::uint32_t kAuditArch = 0xc00000b7U;  // AUDIT_ARCH_AARCH64
#else
#error "the seccomp filter knows x86-64 and aarch64 only"
#endif

// The calls the server makes once it listens with any arguments, the ones
// of every exchange first. Each C library spells some of them its own way:
// glibc waits for events with epoll_wait where musl and every aarch64 build
// use epoll_pwait; aarch64 has no poll, and both libraries use ppoll there.
inline constexpr std::array kAllowed = {
    SYS_accept4,
    SYS_recvfrom,
    SYS_sendto,
    SYS_writev,
    SYS_close,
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

// A check of one argument's low word (each checked argument is an int or
// an unsigned int, of which the kernel reads no more): equal to value, or
// with none of value's bits set.
enum class Test : std::uint8_t { Equals, Lacks };
struct ArgCheck {
    std::uint32_t arg;
    Test test;
    std::uint32_t value;
};

// A call the server makes with these arguments only, allowed when every
// check holds, refused otherwise.
struct CheckedCall {
    long nr;
    std::array<ArgCheck, 2> checks;
    std::size_t count;
};

inline constexpr std::array kChecked = {
    // Each accepted connection's TCP_NODELAY.
    CheckedCall{SYS_setsockopt, {{{1, Test::Equals, IPPROTO_TCP}, {2, Test::Equals, TCP_NODELAY}}}, 2},
    // TCP_INFO of a connection whose request is not there yet.
    CheckedCall{SYS_getsockopt, {{{1, Test::Equals, IPPROTO_TCP}, {2, Test::Equals, TCP_INFO}}}, 2},
    // The listener's mode.
    CheckedCall{SYS_ioctl, {{{1, Test::Equals, FIONBIO}}}, 1},
    // The set-aside table, never executable.
    CheckedCall{SYS_mmap, {{{2, Test::Lacks, PROT_EXEC}}}, 1},
    // musl's free() handing back the pages of a table that shares a mapping.
    CheckedCall{SYS_madvise, {{{2, Test::Equals, MADV_FREE}}}, 1},
};

// The load of the architecture, its check, and the load of the number; on
// x86-64 also the refusal of negative numbers and the end of x32 calls.
#ifdef __x86_64__
inline constexpr std::size_t kHeaderSize = 8;
#else
inline constexpr std::size_t kHeaderSize = 4;
#endif

// A checked call's block: a load and a jump for each check, then the
// allowing and the refusing return.
constexpr std::size_t blockSize(const CheckedCall& call) noexcept {
    return 2 * call.count + 2;
}

constexpr std::size_t filterSize() noexcept {
    std::size_t size = kHeaderSize + kAllowed.size() + kChecked.size() + 2;
    for (const CheckedCall& call : kChecked) size += blockSize(call);
    return size;
}

inline constexpr std::size_t kFilterSize = filterSize();
// Every jump is forward within the program, so this bounds its offsets too.
static_assert(kFilterSize <= std::numeric_limits<std::uint8_t>::max(), "a jump's offset fits in a byte");

constexpr SockFilter statement(std::uint16_t code, std::uint32_t k) noexcept {
    return {code, 0, 0, k};
}
constexpr SockFilter jump(std::uint16_t code, std::uint32_t k, std::uint8_t jt, std::uint8_t jf) noexcept {
    return {code, jt, jf, k};
}
// The offset of a jump at from to the instruction at to: jumps count from
// the next instruction.
constexpr std::uint8_t offset(std::size_t from, std::size_t to) noexcept {
    return static_cast<std::uint8_t>(to - from - 1);
}

// By hand: libseccomp, which would build it, has no musl build to link statically.
// Layout: the header; a jump for each allowed call to the allowing return;
// a jump for each checked call to its block; the refusing return, the
// allowing return; the blocks.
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
    const std::size_t refuse = n + kAllowed.size() + kChecked.size();
    const std::size_t allow = refuse + 1;
    for (const long nr : kAllowed) {
        f[n] = jump(kJeq, static_cast<std::uint32_t>(nr), offset(n, allow), 0);
        ++n;
    }
    std::size_t block = allow + 1;
    for (const CheckedCall& call : kChecked) {
        f[n] = jump(kJeq, static_cast<std::uint32_t>(call.nr), offset(n, block), 0);
        ++n;
        block += blockSize(call);
    }
    f[n++] = statement(kRet, kRefuse);
    f[n++] = statement(kRet, kRetAllow);
    for (const CheckedCall& call : kChecked) {
        const std::size_t refuseHere = n + blockSize(call) - 1;
        for (std::size_t i = 0; i < call.count; ++i) {
            const ArgCheck& check = call.checks[i];
            f[n++] = statement(kLdAbsW, argOffset(check.arg));
            f[n] = check.test == Test::Equals ? jump(kJeq, check.value, 0, offset(n, refuseHere))
                                              : jump(kJset, check.value, offset(n, refuseHere), 0);
            ++n;
        }
        f[n++] = statement(kRet, kRetAllow);
        f[n++] = statement(kRet, kRefuse);
    }
    // Fewer instructions than the array holds would leave zeroed ones (ld
    // of offset 0) and no return after them: the kernel refuses that.
    return f;
}

inline constexpr std::array<SockFilter, kFilterSize> kFilter = makeFilter();
static_assert(kFilter[kFilterSize - 1].code == kRet, "the filter fills its array");

}  // namespace tcp::filter
