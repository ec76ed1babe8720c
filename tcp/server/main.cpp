// server: listens on 127.0.0.1:12000 and answers each connection, one
// exchange at a time, with the 1024-byte echo block.

#include "accept_loop.hpp"
#include "activation.hpp"
#include "cgroup.hpp"
#include "confine.hpp"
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
    // A slack inherited from the launcher would make every timed wait late.
    tcp::setDefaultTimerSlack();
    // Each peer that has sent nothing yet holds a descriptor, and kernel
    // memory, while it is set aside.
    const long descriptorLimit = tcp::raiseDescriptorLimit();
    const tcp::Text address = tcp::endpointText();

    // The listener is owned here from now on and closed on every way out:
    // the one a service manager passed, or else one of the server's own.
    tcp::SocketResult listener = tcp::takePassedListener(tcp::endpointAddress());
    if (!listener.fd && listener.call == nullptr) {
        listener = tcp::listenTcp(tcp::endpointAddress(), tcp::listenBacklog(tcp::kSomaxconnPath));
    }
    if (!listener.fd) {
        tcp::printLine(tcp::errorLine("listen", address.view(), listener.call, listener.err).view());
        return 1;
    }
    // Counted with the listener open, and while the server can still read
    // /proc and its cgroup's files.
    const tcp::PeerRoom room = tcp::peerRoom(descriptorLimit, tcp::memoryLeft());
    // Before the listening line, so that whoever reads it finds the server
    // confined.
    const tcp::ConfineResult confined = tcp::confineServer();
    if (confined.call != nullptr) {
        tcp::printLine(tcp::errorLine("listen", address.view(), confined.call, confined.err).view());
        return 1;
    }
    tcp::printLine(std::string_view("tcp服务端开始监听"), tcp::kPort, std::string_view("端口..."));

    // Returns only when the listener is found broken (or waiting for
    // connections fails), which ends the server, silently.
    tcp::acceptLoop(listener.fd.get(), room);
    return 1;
}
