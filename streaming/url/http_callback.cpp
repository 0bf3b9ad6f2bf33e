/*
 * Collects a response body chunk by chunk and lets its owner block until the request ends. It
 * keeps two independent waits: the completion event ends Wait, while a mutex and condition
 * variable end the pause in WaitForCancel. Completing a request does not end that pause, and
 * cancelling does not signal completion.
 */
#include "streaming/url/http_callback.h"

#include <chrono>
#include <limits>

namespace System_Streaming {

HttpCallback::HttpCallback() {
    body_.reserve(1024);
    Corvalen::Lock::CreateEvent(&completion_);
}

HttpCallback::~HttpCallback() {
    Corvalen::Lock::DestroyEvent(&completion_);
}

void HttpCallback::Wait() {
    Corvalen::Lock::WaitEvent(&completion_);
}

bool HttpCallback::OnData(const uint8_t* bytes, int32_t length) {
    if (length > 0 && bytes != nullptr) {
        body_.append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length));
        // Added in 64 bits and held at the maximum: 2147483640 plus 100 gives 2147483647, not a
        // negative count.
        const int64_t count = int64_t{byteCount_} + length;
        byteCount_ = count > std::numeric_limits<int32_t>::max()
                         ? std::numeric_limits<int32_t>::max()
                         : static_cast<int32_t>(count);
    }
    return true;
}

void HttpCallback::OnComplete(Corvalen::URL::DownloadResult result) {
    result_ = result;
    Corvalen::Lock::SignalEvent(&completion_);
}

void HttpCallback::Cancel() {
    {
        // Without the lock, a waiter could test the flag, miss the notify and sleep its full time.
        std::lock_guard<std::mutex> hold(cancelLock_);
        cancelled_.store(true);
    }
    cancelChanged_.notify_all();
}

bool HttpCallback::WaitForCancel(uint32_t milliseconds) {
    std::unique_lock<std::mutex> hold(cancelLock_);
    return cancelChanged_.wait_for(hold, std::chrono::milliseconds(milliseconds),
                                   [this] { return cancelled_.load(); });
}

void HttpCallback::ClearBody() {
    body_.clear();
    byteCount_ = 0;
}

// Leaves the cancelled flag set, so a cancelled callback stays cancelled.
void HttpCallback::Reset() {
    ClearBody();
    result_ = 0;
    timeoutMs_ = kDefaultTimeoutMs;
}

}  // namespace System_Streaming
