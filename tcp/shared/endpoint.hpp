// The fixed endpoint, buffer size and time limits shared by both programs.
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

// Size of the exchange buffer: the most the server reads, and exactly what it
// answers with.
inline constexpr std::size_t kBufferSize = 1024;
inline constexpr std::string_view kRequest = "echo data to server ,then to client!!!";

// How long the server gives a peer that has sent nothing yet, from when it
// takes the connection, and how long it waits for room to write each time the
// socket cannot take more, before it gives up on that peer.
inline constexpr int kPeerTimeoutMs = 10'000;

// Passed as a time limit: wait for as long as it takes.
inline constexpr int kNoTimeout = -1;

inline constexpr const char* kSomaxconnPath = "/proc/sys/net/core/somaxconn";

// Not constexpr: reaching it while a constant is being evaluated stops the
// build, which is how a malformed endpoint constant is reported.
void malformedEndpointConstant(const char* what);

// Parses a dotted-quad IPv4 literal into a host-order address. Evaluated at
// compile time only, so a malformed constant fails the build.
consteval std::uint32_t parseIpv4(std::string_view text) {
    std::uint32_t address = 0;
    std::uint32_t octet = 0;
    int octets = 0;
    bool digits = false;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '.') {
            if (!digits || octet > 255) malformedEndpointConstant("IPv4 literal");
            address = (address << 8) | octet;
            ++octets;
            octet = 0;
            digits = false;
        } else if (text[i] >= '0' && text[i] <= '9') {
            octet = octet * 10 + static_cast<std::uint32_t>(text[i] - '0');
            digits = true;
        } else {
            malformedEndpointConstant("IPv4 literal");
        }
    }
    if (octets != 4) malformedEndpointConstant("IPv4 literal");
    return address;
}

// Parses a decimal port number; compile time only, like parseIpv4.
consteval std::uint16_t parsePort(std::string_view text) {
    std::uint32_t port = 0;
    if (text.empty()) malformedEndpointConstant("port");
    for (char c : text) {
        if (c < '0' || c > '9') malformedEndpointConstant("port");
        port = port * 10 + static_cast<std::uint32_t>(c - '0');
        if (port > 65535) malformedEndpointConstant("port");
    }
    return static_cast<std::uint16_t>(port);
}

inline constexpr std::uint32_t kHostAddress = parseIpv4(kHost);
inline constexpr std::uint16_t kPortNumber = parsePort(kPort);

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
