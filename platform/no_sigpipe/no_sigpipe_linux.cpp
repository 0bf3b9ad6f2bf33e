/*
 * Sends with MSG_NOSIGNAL on each call, so a closed peer yields EPIPE rather than SIGPIPE;
 * SetOption therefore only checks that fd is open.
 */
#include "platform/no_sigpipe/no_sigpipe.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>

namespace Platform::NoSigPipe {

bool SetOption(int fd) {
    return fcntl(fd, F_GETFD) != -1;
}

ssize_t Send(int fd, const void* data, size_t length, int flags) {
    ssize_t sent;
    do {
        sent = send(fd, data, length, flags | MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent;
}

}  // namespace Platform::NoSigPipe
