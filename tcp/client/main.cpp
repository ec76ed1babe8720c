// client: one connection to 127.0.0.1:12000, one request, one reply, printed
// as one line.

#include "endpoint.hpp"
#include "net.hpp"
#include "output.hpp"
#include "process.hpp"

#include <array>
#include <string_view>

int main() {
    // Before anything is opened, so that no socket takes a standard
    // descriptor that the parent left closed.
    if (!tcp::initProcess()) return 1;
    const tcp::Text address = tcp::endpointText();

    // The connection is owned here from a successful dial on, and closed on
    // every way out.
    tcp::SocketResult conn = tcp::dialTcp(tcp::endpointAddress());
    if (!conn.fd) {
        tcp::printLine(tcp::errorLine("dial", address.view(), conn.call, conn.err).view());
        return 1;
    }
    const bool connectedLine = tcp::printLine(std::string_view("获取"), tcp::kHost, std::string_view(":"), tcp::kPort,
                                              std::string_view("连接成功..."));

    // Failures of the send and the read are not reported: the echo line then
    // shows what arrived, followed by zero bytes.
    tcp::writeAll(conn.fd.get(), tcp::kRequest.data(), tcp::kRequest.size(), tcp::kNoTimeout);
    std::array<char, tcp::kBufferSize> buffer{};
    tcp::readOnce(conn.fd.get(), buffer.data(), buffer.size(), tcp::kNoTimeout);
    const bool echoLine = tcp::printLine(std::string_view(buffer.data(), buffer.size()));
    // Status 0 says that every byte of both lines went out.
    return connectedLine && echoLine ? 0 : 1;
}
