// The plainest client, for the benchmark to measure `client` against: the
// same exchange with blocking calls and nothing else. Linked statically.

#include "endpoint.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

int main() {
    static const char connected[] = "获取127.0.0.1:12000连接成功...\n";
    char line[tcp::kBufferSize + 1] = {};
    const sockaddr_in address = tcp::endpointAddress();
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return 1;
    if (write(STDOUT_FILENO, connected, sizeof connected - 1) < 0) return 1;
    if (send(fd, tcp::kRequest.data(), tcp::kRequest.size(), MSG_NOSIGNAL) < 0) return 1;
    if (recv(fd, line, tcp::kBufferSize, 0) < 0) return 1;
    line[tcp::kBufferSize] = '\n';
    if (write(STDOUT_FILENO, line, sizeof line) < 0) return 1;
    close(fd);
    return 0;
}
