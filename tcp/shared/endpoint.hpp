// The fixed endpoint, the exchange buffer's size and the client's request.
#pragma once

#include "text.hpp"

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tcp {

inline constexpr std::string_view kNetwork = "tcp";
inline constexpr std::string_view kHost = "127.0.0.1";
inline constexpr std::string_view kPort = "12000";

// kHost and kPort as numbers, in host byte order; a unit test checks that
// they agree with the text pieces.
inline constexpr std::uint32_t kHostAddress = 0x7f000001;
inline constexpr std::uint16_t kPortNumber = 12000;

// Size of the exchange buffer: the most the server reads, and exactly what it
// answers with.
inline constexpr std::size_t kBufferSize = 1024;

// What the client sends, as it stands: no terminator, no line end.
inline constexpr std::string_view kRequest = "echo data to server ,then to client!!!";

// The endpoint as a socket address, in network byte order.
inline sockaddr_in endpointAddress() noexcept {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kPortNumber);
    address.sin_addr.s_addr = htonl(kHostAddress);
    return address;
}

// "127.0.0.1:12000", joined from the host and port pieces.
inline Text endpointText() noexcept {
    Text text;
    append(text, kHost);
    append(text, ":");
    append(text, kPort);
    return text;
}

}  // namespace tcp
