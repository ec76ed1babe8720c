#pragma once

// Takes the connections on listener and serves them, one exchange at a
// time, until accepting fails; returns then. Every connection is taken as
// soon as the kernel has it. One whose request (or end, or reset) is there
// is served at once; one whose peer has sent nothing yet is set aside and
// served when something arrives from it, or with zero bytes once
// kPeerTimeoutMs have passed since it was taken. descriptorLimit is the
// process's limit on open descriptors: set-aside peers leave a reserve
// below it, and when they reach it the one set aside longest is served at
// once to make room.
void acceptLoop(int listener, long descriptorLimit) noexcept;
