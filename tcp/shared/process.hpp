// The process state both programs start from, whatever their parent left
// them: standard descriptors, signal mask and signal dispositions.
#pragma once

namespace tcp {

// Called first in main, before anything is opened. Opens /dev/null on each
// closed standard descriptor, so that no socket can take one; unblocks
// SIGHUP, SIGINT, SIGTERM and SIGPIPE; sets SIGTERM and SIGPIPE to their
// default action (SIGHUP and SIGINT keep what they inherited). Socket writes
// never raise SIGPIPE, so only a broken standard output does. As the first
// process of a PID namespace (pid 1), where the kernel drops a signal left
// at its default action, each of the four that is not ignored instead gets
// a handler that ends the process at once with status 128 + the signal's
// number. False when a closed standard descriptor cannot be opened on
// /dev/null.
bool initProcess() noexcept;

}  // namespace tcp
