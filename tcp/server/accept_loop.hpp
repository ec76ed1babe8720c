#pragma once

// Takes the connections on listener and serves them, one exchange at a
// time, until accepting, or the wait for connections and peers, fails;
// returns then, having answered the peers still set aside. Every connection is taken as
// soon as the kernel has it. One whose request (or end, or reset) is there
// is served at once; one whose peer has sent nothing yet is set aside and
// served when something arrives from it, or with zero bytes once
// kPeerTimeoutMs have passed since it was taken. descriptorLimit is the
// process's limit on open descriptors: set-aside peers number at most that
// less a reserve, and when they reach it the one set aside longest is
// served at once to make room.
void acceptLoop(int listener, long descriptorLimit) noexcept;
