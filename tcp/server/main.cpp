// server: listens on 127.0.0.1:12000 and answers each connection, one at a
// time, with the 1024-byte echo block.

#include "endpoint.hpp"
#include "handle_connection.hpp"
#include "net.hpp"
#include "output.hpp"

#include <string_view>
#include <utility>

int main() {
    tcp::initProcessSignals();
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
        handleConnection(std::move(conn.fd));
    }
}
