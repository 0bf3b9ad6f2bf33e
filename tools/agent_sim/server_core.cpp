/*
 * Runs a poll-based accept loop that gives each accepted socket its own thread, plus the two
 * socket helpers a serving thread can use. Connections move from AcceptLoop into a mutex-guarded
 * list, and Reap takes them out again, joins their threads and closes their descriptors.
 * AcceptLoop calls Reap after each poll for finished connections; Stop calls it once for whatever
 * is left, after the accept thread has been joined.
 */
#include "tools/agent_sim/server_core.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace AgentSim {

ServerCore::~ServerCore() {
    Stop();
}

// The listeners are stored before anything can fail, so after a false return Stop or the
// destructor still closes them.
bool ServerCore::Start(std::vector<int> listeners, ServeFunction serve) {
    listeners_ = std::move(listeners);
    serve_ = std::move(serve);
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) {
        return false;
    }
    try {
        acceptThread_ = std::thread([this] { AcceptLoop(); });
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

// A second call finds no thread, no connections, no listeners and wake_ at -1, so it does nothing
// more. stopping_ stays true, which means an accept loop started afterwards would end at once.
void ServerCore::Stop() {
    stopping_.store(true);
    if (wake_ >= 0) {
        // An eventfd write must be 8 bytes. The flag is set before it, so the woken loop sees
        // stopping_ as true.
        uint64_t one = 1;
        ssize_t ignored = write(wake_, &one, sizeof one);
        (void)ignored;
    }
    if (acceptThread_.joinable()) {
        acceptThread_.join();
    }
    // Only after the join is it certain that no further connection will be added to the list.
    Reap(true);
    for (int fd : listeners_) {
        close(fd);
    }
    listeners_.clear();
    if (wake_ >= 0) {
        close(wake_);
        wake_ = -1;
    }
}

void ServerCore::Reap(bool all) {
    std::list<std::unique_ptr<Connection>> finished;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = connections_.begin(); it != connections_.end();) {
            if (all) {
                // Unblocks the connection's reads and writes; its thread then returns.
                shutdown((*it)->fd, SHUT_RDWR);
            }
            if (all || (*it)->done.load()) {
                finished.push_back(std::move(*it));
                it = connections_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Joining happens outside the lock, because with `all` set it can last until serve_ returns.
    // Without it, done was the thread's last step, so the join is short.
    for (auto& connection : finished) {
        connection->thread.join();
        close(connection->fd);
    }
}

void ServerCore::AcceptLoop() {
    std::vector<pollfd> entries;
    for (int fd : listeners_) {
        entries.push_back(pollfd{fd, POLLIN, 0});
    }
    entries.push_back(pollfd{wake_, POLLIN, 0});
    while (!stopping_.load()) {
        for (auto& entry : entries) {
            entry.revents = 0;
        }
        // The 200 ms limit lets finished connections be collected even when no client arrives, and
        // lets stopping_ be noticed without a wake-up.
        int ready = poll(entries.data(), entries.size(), 200);
        Reap(false);
        if (ready < 0 && errno != EINTR) {
            std::fprintf(stderr, "agent-sim: poll failed (%d)\n", errno);
            return;
        }
        // The last entry is the eventfd. It is never drained, as a wake-up only has to lead back
        // to the loop condition.
        if (ready <= 0 || entries.back().revents != 0) {
            continue;
        }
        for (size_t i = 0; i + 1 < entries.size(); ++i) {
            if ((entries[i].revents & POLLIN) == 0) {
                continue;
            }
            int fd = accept4(entries[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                continue;
            }
            std::lock_guard<std::mutex> lock(mutex_);
            // Finished connections not yet reaped count too. With 128 listed, the next client is
            // accepted and closed at once instead of waiting in the backlog.
            if (connections_.size() >= kMaxConnections || stopping_.load()) {
                close(fd);
                continue;
            }
            auto connection = std::make_unique<Connection>();
            connection->fd = fd;
            Connection* raw = connection.get();
            try {
                // The thread may finish before its connection is listed; a later Reap then finds
                // done set. raw stays valid because moving the unique_ptr does not move the
                // Connection.
                raw->thread = std::thread([this, raw, i] {
                    serve_(i, raw->fd);
                    // The peer sees the end at once; the descriptor is closed after the join.
                    shutdown(raw->fd, SHUT_RDWR);
                    raw->done.store(true);
                });
            } catch (const std::system_error&) {
                close(fd);
                continue;
            }
            connections_.push_back(std::move(connection));
        }
    }
}

namespace Io {

// `size` must be at least 1, since a zero-length recv returns 0 on a stream socket and would read
// as kEnd. A time-out and a socket error both give kFailed; a signal restarts the full wait.
ReadStatus ReadSome(int fd, char* buffer, size_t size, size_t* got) {
    *got = 0;
    for (;;) {
        pollfd entry{fd, POLLIN, 0};
        int ready = poll(&entry, 1, kIdleTimeoutMs);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return ReadStatus::kFailed;
        }
        ssize_t n = recv(fd, buffer, size, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return ReadStatus::kFailed;
        }
        if (n == 0) {
            return ReadStatus::kEnd;
        }
        *got = static_cast<size_t>(n);
        return ReadStatus::kData;
    }
}

bool SendAll(int fd, const char* data, size_t size) {
    // The idle limit applies to each wait, not to the whole transfer. If send takes 65536 of
    // 100000 bytes, data moves on by that much and 34464 remain for the next round.
    while (size > 0) {
        pollfd entry{fd, POLLOUT, 0};
        int ready = poll(&entry, 1, kIdleTimeoutMs);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return false;
        }
        // Room for some bytes does not mean room for all, so MSG_DONTWAIT keeps a large send from
        // blocking beyond the poll limit.
        ssize_t n = send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace Io

}  // namespace AgentSim
