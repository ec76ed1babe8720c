// server: listens on 127.0.0.1:12000 and answers each connection, one
// exchange at a time, with the 1024-byte echo block.

#include "accept_loop.hpp"
#include "endpoint.hpp"
#include "limits.hpp"
#include "net.hpp"
#include "output.hpp"
#include "process.hpp"

#include <string_view>

int main() {
    // Before anything is opened, so that no socket takes a standard
    // descriptor that the parent left closed.
    if (!tcp::initProcess()) return 1;
    // Each peer that has sent nothing yet holds a descriptor, and kernel
    // memory, while it is set aside.
    const tcp::PeerRoom room = tcp::peerRoom(tcp::raiseDescriptorLimit(), tcp::memoryLeft());
    const int backlog = tcp::listenBacklog(tcp::kSomaxconnPath);
    const tcp::Text address = tcp::endpointText();

    // The listener is owned here from now on and closed on every way out.
    tcp::SocketResult listener = tcp::listenTcp(tcp::endpointAddress(), backlog);
    if (!listener.fd) {
        tcp::printLine(tcp::errorLine("listen", address.view(), listener.call, listener.err).view());
        return 1;
    }
    tcp::printLine(std::string_view("tcp服务端开始监听"), tcp::kPort, std::string_view("端口..."));

    // Returns only when accepting (or waiting for connections) fails, which
    // ends the server, silently.
    tcp::acceptLoop(listener.fd.get(), room);
    return 1;
}
