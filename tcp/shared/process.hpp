// The process state both programs start from, whatever their parent left
// them: standard descriptors, signal mask and signal dispositions.
#pragma once

namespace tcp {

// Called first in main, before anything is opened:
// - each of descriptors 0, 1 and 2 that is closed is opened on /dev/null, so
//   that no socket can take a standard descriptor: a status line then never
//   reaches a peer, and a peer's reset never reaches a status-line write;
// - SIGHUP, SIGINT, SIGTERM and SIGPIPE are unblocked, whatever mask the
//   parent passed on;
// - SIGTERM and SIGPIPE are set to their default action, even when they were
//   ignored; SIGHUP and SIGINT keep the disposition they inherited. Socket
//   writes never raise SIGPIPE (they send with MSG_NOSIGNAL), so only a
//   broken standard output does.
// Returns false when a closed standard descriptor cannot be opened on
// /dev/null; the program then ends at once, before it opens anything.
bool initProcess() noexcept;

// Raises the soft limit on open descriptors to the hard limit, so that a
// program that holds many connections at once can; returns the soft limit
// then in force (the old one if it could not be raised).
long raiseDescriptorLimit() noexcept;

}  // namespace tcp
