// The plainest client, for the benchmark to measure `client` against: the
// same exchange with blocking calls and nothing else. Linked statically.

#include "endpoint.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

int main() {
    static const char connected[] = "获取127.0.0.1:12000连接成功...\n";
    char line[1025] = {};
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(12000);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return 1;
    if (write(STDOUT_FILENO, connected, sizeof connected - 1) < 0) return 1;
    if (send(fd, tcp::kRequest.data(), tcp::kRequest.size(), MSG_NOSIGNAL) < 0) return 1;
    if (recv(fd, line, 1024, 0) < 0) return 1;
    line[1024] = '\n';
    if (write(STDOUT_FILENO, line, sizeof line) < 0) return 1;
    close(fd);
    return 0;
}
