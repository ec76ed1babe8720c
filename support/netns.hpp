// Network namespaces for the tests and the benchmark: a private loopback per
// test or measurement, so that nothing collides on port 12000.
#pragma once

namespace netns {

// Moves the calling process into a new network namespace and brings its
// loopback interface up (unless loopbackUp is false). Returns 0, or the errno
// of the step that failed.
//
// Root gets a plain network namespace. Any other user (or a root without the
// capability for one) gets a user namespace too, in which it is root: uid and
// gid 0 map to its own, so that it and the programs it starts can set the
// namespace's /proc/sys/net values, change its addresses and trace their
// children as root does. EPERM, ENOSPC, EUSERS, EINVAL or ENOSYS mean that
// this machine allows neither.
int enterPrivate(bool loopbackUp = true);

}  // namespace netns
