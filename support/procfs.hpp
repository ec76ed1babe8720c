// Readings of another process's use of the machine from /proc, for the tests
// and the benchmark.
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>

#include <vector>

namespace procfs {

// How many descriptors process pid has open; -1 when that cannot be read.
long openDescriptors(pid_t pid);

// Its resident set (VmRSS) in KiB; -1 when that cannot be read.
long residentKb(pid_t pid);

// Its address space (VmSize) in KiB; -1 when that cannot be read.
long addressSpaceKb(pid_t pid);

// Its state letter from /proc/PID/stat ('R' running, 'S' asleep, 't' or 'T'
// stopped, 'Z' a zombie, ...); '\0' when that cannot be read.
char processState(pid_t pid);

// The number of the system call that process pid is in, from the first
// field of /proc/PID/syscall; -1 when it is running, in no call, or that
// cannot be read (it takes the right to trace the process).
long currentSyscall(pid_t pid);

// The flags of descriptor fd of process pid, as open(2) spells them
// (O_NONBLOCK, O_CLOEXEC for its close-on-exec flag, ...), from
// /proc/PID/fdinfo/FD; -1 when that cannot be read.
long descriptorFlags(pid_t pid, int fd);

// The CPU time that process pid has used so far, in user and kernel mode,
// in seconds; -1 when that cannot be read.
double cpuSeconds(pid_t pid);

// The numbers of every system call that waits for descriptors to become
// ready, as currentSyscall gives them.
inline const std::vector<long> kReadinessWaits = {SYS_poll,       SYS_ppoll,       SYS_select,      SYS_pselect6,
                                                  SYS_epoll_wait, SYS_epoll_pwait, SYS_epoll_pwait2};

}  // namespace procfs
