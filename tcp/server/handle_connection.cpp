#include "handle_connection.hpp"

#include "endpoint.hpp"
#include "net.hpp"
#include "output.hpp"

#include <array>
#include <cerrno>
#include <string_view>

Handled handleConnection(tcp::UniqueFd& conn, bool mayDefer) noexcept {
    // Zero-filled so that whatever the read does not reach goes out as zero
    // bytes, and a failed or empty read leaves an all-zero reply.
    std::array<char, tcp::kBufferSize> buffer{};
    // The read comes before the first line: whether there is anything to
    // serve is known only once it has been tried.
    if (tcp::readOnce(conn.get(), buffer.data(), buffer.size(), 0) < 0 && errno == EAGAIN && mayDefer) {
        return Handled::NothingYet;
    }
    tcp::printLine(std::string_view("tcp服务端开始处理请求..."));
    // Failures of the read and the write are not reported: the peer gets
    // what could be sent, and the server goes on with the next connection.
    tcp::writeAll(conn.get(), buffer.data(), buffer.size(), tcp::kPeerTimeoutMs);
    tcp::printLine(std::string_view("tcp服务端开始处理请求完毕..."));
    conn.reset();
    return Handled::Served;
}
