#include "agent/connection/stop_signal.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace Agent {

StopSignal::StopSignal() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

StopSignal::~StopSignal() {
    if (fd_ >= 0)
        close(fd_);
}

void StopSignal::Stop() {
    if (stopped_.exchange(true, std::memory_order_acq_rel))
        return;
    if (fd_ >= 0) {
        const uint64_t one = 1;
        // Never read back: the descriptor stays readable for every later wait too.
        [[maybe_unused]] const ssize_t written = write(fd_, &one, sizeof one);
    }
}

}  // namespace Agent
