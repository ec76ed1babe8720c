/*
 * Builds the text of error lines and pushes finished lines to standard output. The two halves do
 * not call each other: errorLine gets its last piece from errnoText, which looks the number up in
 * a constant table, and both return a Text by value for the caller to print. writeStdout works
 * straight on the caller's iovec array and keeps its progress there, falling back on
 * awaitRoomOnStdout when the descriptor would block. Nothing is buffered between calls and no
 * mutable state is shared.
 */
#include "output.hpp"

#include "endpoint.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace tcp {
namespace {

// Descriptions indexed by error number. The empty entries have no number of
// their own on Linux and print as "errno N".
constexpr std::array<std::string_view, 133> kErrnoTexts = {
    "",
    "operation not permitted",
    "no such file or directory",
    "no such process",
    "interrupted system call",
    "input/output error",
    "no such device or address",
    "argument list too long",
    "exec format error",
    "bad file descriptor",
    "no child processes",
    "resource temporarily unavailable",
    "cannot allocate memory",
    "permission denied",
    "bad address",
    "block device required",
    "device or resource busy",
    "file exists",
    "invalid cross-device link",
    "no such device",
    "not a directory",
    "is a directory",
    "invalid argument",
    "too many open files in system",
    "too many open files",
    "inappropriate ioctl for device",
    "text file busy",
    "file too large",
    "no space left on device",
    "illegal seek",
    "read-only file system",
    "too many links",
    "broken pipe",
    "numerical argument out of domain",
    "numerical result out of range",
    "resource deadlock avoided",
    "file name too long",
    "no locks available",
    "function not implemented",
    "directory not empty",
    "too many levels of symbolic links",
    "",
    "no message of desired type",
    "identifier removed",
    "channel number out of range",
    "level 2 not synchronized",
    "level 3 halted",
    "level 3 reset",
    "link number out of range",
    "protocol driver not attached",
    "no CSI structure available",
    "level 2 halted",
    "invalid exchange",
    "invalid request descriptor",
    "exchange full",
    "no anode",
    "invalid request code",
    "invalid slot",
    "",
    "bad font file format",
    "device not a stream",
    "no data available",
    "timer expired",
    "out of streams resources",
    "machine is not on the network",
    "package not installed",
    "object is remote",
    "link has been severed",
    "advertise error",
    "srmount error",
    "communication error on send",
    "protocol error",
    "multihop attempted",
    "rfs specific error",
    "bad message",
    "value too large for defined data type",
    "name not unique on network",
    "file descriptor in bad state",
    "remote address changed",
    "can not access a needed shared library",
    "accessing a corrupted shared library",
    ".lib section in a.out corrupted",
    "attempting to link in too many shared libraries",
    "cannot exec a shared library directly",
    "invalid or incomplete multibyte or wide character",
    "interrupted system call should be restarted",
    "streams pipe error",
    "too many users",
    "socket operation on non-socket",
    "destination address required",
    "message too long",
    "protocol wrong type for socket",
    "protocol not available",
    "protocol not supported",
    "socket type not supported",
    "operation not supported",
    "protocol family not supported",
    "address family not supported by protocol",
    "address already in use",
    "cannot assign requested address",
    "network is down",
    "network is unreachable",
    "network dropped connection on reset",
    "software caused connection abort",
    "connection reset by peer",
    "no buffer space available",
    "transport endpoint is already connected",
    "transport endpoint is not connected",
    "cannot send after transport endpoint shutdown",
    "too many references: cannot splice",
    "connection timed out",
    "connection refused",
    "host is down",
    "no route to host",
    "operation already in progress",
    "operation now in progress",
    "stale file handle",
    "structure needs cleaning",
    "not a XENIX named type file",
    "no XENIX semaphores available",
    "is a named type file",
    "remote I/O error",
    "disk quota exceeded",
    "no medium found",
    "wrong medium type",
    "operation canceled",
    "required key not available",
    "key has expired",
    "key has been revoked",
    "key was rejected by service",
    "owner died",
    "state not recoverable",
    "operation not possible due to RF-kill",
};

// Waits until standard output can take more: it was left non-blocking by
// whoever shares it, and was full. False when the wait fails.
bool awaitRoomOnStdout() noexcept {
    // An error or hang-up also makes poll return a positive count, so true means only that another
    // write is worth trying; that write then reports the failure itself.
    pollfd entry{STDOUT_FILENO, POLLOUT, 0};
    while (::poll(&entry, 1, -1) < 0) {
        // The wait has no limit, so an interrupted one starts again as it was, with no remaining
        // time to work out.
        if (errno != EINTR) return false;
    }
    return true;
}

}  // namespace

// Each pass offers all that is left, then moves iov and count past what was taken, so the array
// always describes exactly the unsent bytes. A count of 0 writes nothing and returns true.
bool writeStdout(iovec* iov, std::size_t count) noexcept {
    while (count > 0) {
        const ssize_t written = ::writev(STDOUT_FILENO, iov, static_cast<int>(count));
        if (written < 0) {
            // A call that fails has taken no bytes, so the entries still stand and can be offered
            // again unchanged.
            if (errno == EINTR) continue;
            if ((errno == EAGAIN || errno == EWOULDBLOCK) && awaitRoomOnStdout()) continue;
            return false;
        }
        // Skip what went out and go on with the rest of the line.
        auto left = static_cast<std::size_t>(written);
        // Uses >= so that an entry sent exactly to its end is dropped, and empty entries with it,
        // even when left is already 0. For "ab", "cde" and a line feed with 3 bytes written, "ab"
        // goes and left falls to 1.
        while (count > 0 && left >= iov->iov_len) {
            left -= iov->iov_len;
            ++iov;
            --count;
        }
        // Here left is smaller than the entry's length, so the subtraction cannot wrap; in the
        // example "cde" becomes "de". With count at 0, iov points past the array and must not be
        // touched.
        if (count > 0) {
            iov->iov_base = static_cast<char*>(iov->iov_base) + left;
            iov->iov_len -= left;
        }
    }
    return true;
}

Text errnoText(int err) noexcept {
    Text text;
    // The order matters: the sign is checked before the conversion to an unsigned index, and the
    // range before the table is read. 111 gives "connection refused"; 41 is in range but empty,
    // and 133 is past the end, so both take the numeric form.
    if (err >= 0 && static_cast<std::size_t>(err) < kErrnoTexts.size() &&
        !kErrnoTexts[static_cast<std::size_t>(err)].empty()) {
        append(text, kErrnoTexts[static_cast<std::size_t>(err)]);
    } else {
        append(text, "errno ");
        appendDecimal(text, err);
    }
    return text;
}

Text errorLine(std::string_view op, std::string_view address, std::string_view call, int err) noexcept {
    Text line;
    for (std::string_view piece : {op, std::string_view(" "), kNetwork, std::string_view(" "), address,
                                   std::string_view(": "), call, std::string_view(": ")}) {
        append(line, piece);
    }
    // The temporary Text lives until the end of this statement, so its view is valid while append
    // reads it; a view kept for longer would dangle.
    append(line, errnoText(err).view());
    return line;
}

}  // namespace tcp
