#pragma once

#include "limits.hpp"

namespace tcp {

// Takes the connections on listener and serves them, one exchange at a time,
// until the listener is found broken, or waiting for connections and peers
// fails; then answers the peers still set aside and returns. Any other
// failure to accept makes accepting rest a moment, while the peers set aside
// are served at their times. A connection whose request (or end, or reset)
// is there is served at once; one whose peer has sent nothing yet is set
// aside, as room allows, and served when something arrives or its time runs
// out.
void acceptLoop(int listener, PeerRoom room) noexcept;

}  // namespace tcp
