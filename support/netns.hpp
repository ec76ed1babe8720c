// Network namespaces for the tests and the benchmark: a private loopback per
// test or measurement, so that nothing collides on port 12000.
#pragma once

namespace netns {

// Moves the calling process into a new network namespace and brings its
// loopback interface up (unless loopbackUp is false). Returns 0, or the errno
// of the step that failed.
int enterPrivate(bool loopbackUp = true);

}  // namespace netns
