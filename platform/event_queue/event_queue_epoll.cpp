/*
 * Wraps epoll so that each wait hands back at most one descriptor.
 */
#include "platform/event_queue/event_queue.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>

namespace Platform::EventQueue {

int Create() {
    return epoll_create1(EPOLL_CLOEXEC);
}

void Destroy(int queue) {
    if (queue >= 0) {
        close(queue);
    }
}

bool AddReadable(int queue, int fd) {
    epoll_event event{};
    // Without EPOLLET the watch is level-triggered; errors and hang-ups are reported without being
    // asked for.
    event.events = EPOLLIN;
    event.data.fd = fd;
    return epoll_ctl(queue, EPOLL_CTL_ADD, fd, &event) == 0;
}

bool Remove(int queue, int fd) {
    epoll_event event{};  // ignored by the kernel, but old kernels want a pointer
    return epoll_ctl(queue, EPOLL_CTL_DEL, fd, &event) == 0;
}

int WaitOne(int queue, int timeoutMs, int* fd) {
    epoll_event event{};
    // A negative timeout would make epoll_wait block without limit, so it becomes a single look.
    int count = epoll_wait(queue, &event, 1, timeoutMs < 0 ? 0 : timeoutMs);
    if (count < 0) {
        return errno == EINTR ? 0 : -1;
    }
    if (count == 0) {
        return 0;
    }
    *fd = event.data.fd;
    return 1;
}

}  // namespace Platform::EventQueue
