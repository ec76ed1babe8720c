/*
 * Splits an exchange into a read that may find nothing yet and a reply that sends the whole block,
 * however few bytes arrived.
 */
#include "handle_connection.hpp"

#include "limits.hpp"
#include "net.hpp"
#include "output.hpp"

#include <cerrno>
#include <string_view>

namespace tcp {

bool readRequest(int conn, Block& block, int timeoutMs) noexcept {
    // A result of 0 or an error such as ECONNRESET still gives true.
    return readOnce(conn, block.data(), block.size(), timeoutMs) >= 0 || (errno != EAGAIN && errno != ETIMEDOUT);
}

void handleConnection(UniqueFd conn, const Block& block) noexcept {
    printLine(std::string_view("tcp服务端开始处理请求..."));
    writeAll(conn.get(), block.data(), block.size(), kPeerTimeoutMs);
    printLine(std::string_view("tcp服务端开始处理请求完毕..."));
}

}  // namespace tcp
