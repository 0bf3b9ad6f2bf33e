// Helpers shared by the named-pipe tests: a private temporary folder, a one-shot notification
// with bounded waits, raw socket peers and frame building.
#pragma once

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

#include "testing/temp_folder.h"

namespace pipe_test {

// Every wait of these tests ends after this long at the latest, so a fault fails the test
// rather than hanging it.
inline constexpr int kBoundMs = 5000;

// A fresh 0700 folder under /tmp (short, so pipe paths stay below the 103-character limit),
// removed with everything in it at the end.
class TempDir : public ostv::testing::TempFolder {
public:
    TempDir() : ostv::testing::TempFolder("ostv-pipe", "/tmp") {}
};

class Notification {
public:
    void Notify() {
        std::lock_guard<std::mutex> guard(lock_);
        done_ = true;
        changed_.notify_all();
    }
    bool WaitFor(int ms = kBoundMs) {
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, std::chrono::milliseconds(ms), [this] { return done_; });
    }
    bool IsNotified() {
        std::lock_guard<std::mutex> guard(lock_);
        return done_;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool done_ = false;
};

inline std::string Frame(const std::string& payload) {
    uint32_t n = static_cast<uint32_t>(payload.size());
    std::string frame;
    frame += static_cast<char>(n & 0xff);
    frame += static_cast<char>((n >> 8) & 0xff);
    frame += static_cast<char>((n >> 16) & 0xff);
    frame += static_cast<char>((n >> 24) & 0xff);
    return frame + payload;
}

inline std::string Bytes(std::initializer_list<uint8_t> bytes) {
    return std::string(bytes.begin(), bytes.end());
}

inline int RawConnect(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

inline int RawAccept(int listener, int ms = kBoundMs) {
    pollfd entry{listener, POLLIN, 0};
    if (poll(&entry, 1, ms) <= 0) {
        return -1;
    }
    return accept(listener, nullptr, nullptr);
}

inline bool RawSend(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t sent = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (sent <= 0) {
            return false;
        }
        done += static_cast<size_t>(sent);
    }
    return true;
}

// Up to `count` bytes: fewer when the peer closes or nothing comes for `ms`.
inline std::string RawRead(int fd, size_t count, int ms = kBoundMs) {
    std::string got;
    char buffer[65536];
    while (got.size() < count) {
        pollfd entry{fd, POLLIN, 0};
        if (poll(&entry, 1, ms) <= 0) {
            break;
        }
        size_t want = std::min(sizeof buffer, count - got.size());
        ssize_t n = recv(fd, buffer, want, 0);
        if (n <= 0) {
            break;
        }
        got.append(buffer, static_cast<size_t>(n));
    }
    return got;
}

// Whether the peer closes its end within `ms` (any data before that is read and dropped).
inline bool WaitForEnd(int fd, int ms = kBoundMs) {
    char buffer[65536];
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) {
            return false;
        }
        pollfd entry{fd, POLLIN, 0};
        if (poll(&entry, 1, static_cast<int>(left)) <= 0) {
            return false;
        }
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n == 0) {
            return true;
        }
        if (n < 0) {
            return errno == ECONNRESET;
        }
    }
}

}  // namespace pipe_test
