// server: listens on 127.0.0.1:12000 and answers each connection, one at a
// time, with the 1024-byte echo block.

#include "endpoint.hpp"
#include "handle_connection.hpp"
#include "net.hpp"
#include "output.hpp"
#include "process.hpp"

#include <string_view>
#include <utility>

int main() {
    // Before anything is opened, so that no socket takes a standard
    // descriptor that the parent left closed.
    if (!tcp::initProcess()) return 1;
    const int backlog = tcp::listenBacklog(tcp::kSomaxconnPath);
    const tcp::Text address = tcp::endpointText();

    // The listener is owned here from now on and closed on every way out.
    tcp::SocketResult listener = tcp::listenTcp(tcp::endpointAddress(), backlog);
    if (!listener.fd) {
        tcp::printLine(tcp::errorLine("listen", address.view(), listener.call, listener.err).view());
        return 1;
    }
    tcp::printLine(std::string_view("tcp服务端开始监听"), tcp::kPort, std::string_view("端口..."));

    for (;;) {
        tcp::SocketResult conn = tcp::acceptTcp(listener.fd.get());
        // Any accept failure but an aborted connection or an interrupted
        // wait ends the server, silently.
        if (!conn.fd) return 1;
        handleConnection(std::move(conn.fd), listener.fd.get());
    }
}
