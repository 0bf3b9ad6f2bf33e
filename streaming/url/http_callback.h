// A download callback that collects a whole response body in memory, for the manifest reader.
//
// Threads: the owner configures it (SetTimeout, the resets) while no request runs. OnData and
// OnComplete may run on the download thread while the owner waits in Wait; every field they
// write is written before the completion event is signalled. Cancel may be called from any
// thread at any time.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "core/lock/event.h"
#include "streaming/url/download_callback.h"

namespace System_Streaming {

class HttpCallback : public Corvalen::URL::DownloadCallback {
public:
    static constexpr int32_t kDefaultTimeoutMs = 60000;

    HttpCallback();
    ~HttpCallback() override;

    bool WantsBody() override { return true; }
    void SetStatusCode(int32_t /*status*/) override {}
    uint32_t GetTimeout() override { return static_cast<uint32_t>(timeoutMs_); }
    bool IsCancelled() override { return cancelled_.load(); }
    bool IsSynchronous() override { return true; }
    // Waits for the completion event (resumed after signals).
    void Wait() override;
    // Appends a chunk of positive length; always true.
    bool OnData(const uint8_t* bytes, int32_t length) override;
    // Stores the result and signals the completion event.
    void OnComplete(Corvalen::URL::DownloadResult result) override;
    virtual void SetTimeout(int32_t milliseconds) { timeoutMs_ = milliseconds; }

    // Empties the body and the byte count.
    void ClearBody();
    // Empties the body, the byte count and the result, and sets the time-out back to 60000 ms.
    void Reset();
    // Makes IsCancelled answer true from now on (an asynchronous request then ends at its next
    // body chunk) and ends a WaitForCancel.
    void Cancel();
    // Waits up to `milliseconds` for Cancel (the pause between tries of its owner); true when
    // cancelled.
    bool WaitForCancel(uint32_t milliseconds);

    const std::string& Body() const { return body_; }
    int32_t ByteCount() const { return byteCount_; }
    int32_t Result() const { return result_; }
    int32_t Timeout() const { return timeoutMs_; }

private:
    std::string body_;
    int32_t byteCount_ = 0;
    int32_t result_ = 0;
    int32_t timeoutMs_ = kDefaultTimeoutMs;
    Corvalen::Lock::Event completion_;  // owned
    std::atomic<bool> cancelled_{false};
    std::mutex cancelLock_;
    std::condition_variable cancelChanged_;
};

}  // namespace System_Streaming
