#include "handle_connection.hpp"

#include "limits.hpp"
#include "net.hpp"
#include "output.hpp"

#include <cerrno>
#include <string_view>

Arrival readRequest(int conn, Block& block, int timeoutMs) noexcept {
    const ssize_t got = tcp::readOnce(conn, block.data(), block.size(), timeoutMs);
    if (got > 0) return Arrival::Request;
    if (got == 0) return Arrival::End;
    return errno == EAGAIN || errno == ETIMEDOUT ? Arrival::Nothing : Arrival::Failed;
}

void handleConnection(tcp::UniqueFd conn, const Block& block) noexcept {
    tcp::printLine(std::string_view("tcp服务端开始处理请求..."));
    tcp::writeAll(conn.get(), block.data(), block.size(), tcp::kPeerTimeoutMs);
    tcp::printLine(std::string_view("tcp服务端开始处理请求完毕..."));
}
