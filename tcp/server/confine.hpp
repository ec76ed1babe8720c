// What the server gives up once it listens: new privileges, every system
// call and argument but those it makes from then on, and (where the kernel
// has Landlock) the filesystem and TCP bind and connect.
#pragma once

#include <cstdint>

namespace tcp {

// The failed call of a confinement step, or none.
struct ConfineResult {
    const char* call = nullptr;
    int err = 0;
};

// Sets no-new-privileges (prctl). Needed before either of the others.
ConfineResult forbidNewPrivileges() noexcept;

// The Landlock ABI that the kernel offers: 0 where it has none or refuses
// the question (a service manager's filter, for one).
int landlockAbi() noexcept;

// Takes away all filesystem access, and from ABI 4 on TCP bind and connect,
// as far as the kernel's Landlock ABI abi allows; 0 (nothing done) below
// ABI 1. Returns the ABI applied, or 0 when the kernel refused a step.
int restrictWithLandlock(int abi) noexcept;

// Installs the seccomp filter (syscall_filter.hpp) with prctl: the server's
// calls are allowed, any other fails with EPERM, and a call of another ABI
// than the program's ends the process. First asks whether the kernel has
// seccomp filters at all: where it has none, nothing is installed, and that
// is no failure. Any failure of the install itself is one, EINVAL (a
// program the kernel refused) included.
ConfineResult installSyscallFilter() noexcept;

// All three, in that order; Landlock is best effort and never fails it.
// Builds with TCP_CONFINE_FILTER=0 (the sanitizer's, whose run-time needs
// files and more calls) set no-new-privileges alone.
ConfineResult confineServer() noexcept;

}  // namespace tcp
