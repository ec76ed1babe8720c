// Readings of another process's use of the machine from /proc, for the tests
// and the benchmark.
#pragma once

#include <sys/types.h>

namespace procfs {

// How many descriptors process pid has open; -1 when that cannot be read.
long openDescriptors(pid_t pid);

// Its resident set (VmRSS) in KiB; -1 when that cannot be read.
long residentKb(pid_t pid);

}  // namespace procfs
