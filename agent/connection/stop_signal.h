// Agent::StopSignal: the one stop request of an agent connection. Once it is given, every wait
// that watches it ends at once: the HTTP transport's poll (the signal's descriptor is among the
// descriptors libcurl waits on, and the transfer's progress check reads the flag), the pipe
// client's waits (the same descriptor), and the probes and launch of the status check (its
// download asks the flag at least once a second). It is never taken back.
//
// Threads: Stop and the getters from any thread at any time; the descriptor stays open until the
// signal is destroyed, which the owner does only after every transfer that watches it ended.
#pragma once

#include <atomic>

namespace Agent {

class StopSignal {
public:
    StopSignal();
    ~StopSignal();
    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;

    // Sets the flag and makes the descriptor readable; a second call changes nothing.
    void Stop();
    bool IsStopped() const { return stopped_.load(std::memory_order_acquire); }
    // Readable once Stop was called; -1 when none could be made (the flag still works, and the
    // waits that cannot watch it end within their progress checks).
    int Descriptor() const { return fd_; }

private:
    std::atomic<bool> stopped_{false};
    int fd_ = -1;  // owned eventfd
};

}  // namespace Agent
