// A thread that waits inside WaitingThread::Wait() until its owner lets it go, for tests that
// read other threads' stacks. It can lend its registers from inside Wait (as a thread stopped by
// a fault handler does, platform/thread_state), so that a walk from them starts in Wait rather
// than in the system's wait code, which keeps no frame pointers.
#pragma once

#include <ucontext.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "platform/thread_state/thread_state.h"

namespace ostv::testing {

class WaitingThread {
public:
    explicit WaitingThread(bool lendRegisters = false) : lend_(lendRegisters) {
        thread_ = std::thread([this] { Wait(); });
        std::unique_lock<std::mutex> hold(lock_);
        changed_.wait(hold, [this] { return id_ != 0; });
    }
    ~WaitingThread() {
        {
            std::lock_guard<std::mutex> hold(lock_);
            go_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    WaitingThread(const WaitingThread&) = delete;
    WaitingThread& operator=(const WaitingThread&) = delete;

    Platform::ThreadState::ThreadId id() const { return id_; }

    __attribute__((noinline)) void Wait() {
        if (lend_) {
            ucontext_t here;
            getcontext(&here);
            Platform::ThreadState::Registers registers;
            Platform::ThreadState::RegistersFromContext(&here, &registers);
            Platform::ThreadState::SetStoppedState(registers);
        }
        std::unique_lock<std::mutex> hold(lock_);
        id_ = Platform::ThreadState::CurrentThread();
        changed_.notify_all();
        changed_.wait(hold, [this] { return go_; });
        if (lend_)
            Platform::ThreadState::ClearStoppedState();
        asm volatile("" ::: "memory");
    }

private:
    const bool lend_;
    std::mutex lock_;
    std::condition_variable changed_;
    bool go_ = false;
    Platform::ThreadState::ThreadId id_ = 0;
    std::thread thread_;
};

}  // namespace ostv::testing
