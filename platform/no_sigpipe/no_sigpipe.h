// Sockets that never raise SIGPIPE when the peer has gone.
//
// Linux has no per-socket switch for it: the signal is suppressed per call, by MSG_NOSIGNAL on
// every send. So code that writes to a socket must send through Send below (never write(2)),
// and a write to a closed peer then fails with EPIPE instead of killing the process.
//
// Threads: any thread. Failures return false / -1 and leave errno.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace Platform::NoSigPipe {

// The per-socket switch of other systems. Here nothing is set: true when `fd` is an open
// descriptor, false (EBADF) otherwise.
bool SetOption(int fd);

// send(2) with MSG_NOSIGNAL added to `flags`; a signal handler's interruption is retried.
ssize_t Send(int fd, const void* data, size_t length, int flags);

}  // namespace Platform::NoSigPipe
