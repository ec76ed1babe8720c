#include "handle_connection.hpp"

#include "endpoint.hpp"
#include "net.hpp"
#include "output.hpp"

#include <array>
#include <string_view>

void handleConnection(tcp::UniqueFd conn, int listener) noexcept {
    tcp::printLine(std::string_view("tcp服务端开始处理请求..."));
    // Zero-filled so that whatever the read does not reach goes out as zero
    // bytes, and a failed, timed-out or given-up read leaves an all-zero
    // reply.
    std::array<char, tcp::kBufferSize> buffer{};
    // Failures of the read and the write are not reported: the peer gets
    // what could be sent, and the server goes on with the next connection.
    tcp::readOnce(conn.get(), buffer.data(), buffer.size(), tcp::kPeerTimeoutMs, listener);
    tcp::writeAll(conn.get(), buffer.data(), buffer.size(), tcp::kPeerTimeoutMs);
    tcp::printLine(std::string_view("tcp服务端开始处理请求完毕..."));
}
