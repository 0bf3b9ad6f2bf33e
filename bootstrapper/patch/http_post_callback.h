// HttpPostCallback: one synchronous HTTP POST of a text body through Corvalen::URL::Download,
// collecting the reply body in memory.
//
// The reply is outside input: a body beyond kMaxPostReplySize is refused while it arrives (the
// download then ends with DOWNLOAD_WRITE_FAILED).
//
// Threads: made, used and destroyed on one thread; Download calls it back on that thread.
#pragma once

#include <cstdint>
#include <string>

#include "core/lock/event.h"
#include "streaming/url/download_callback.h"

namespace Bootstrapper {

inline constexpr uint32_t kDefaultPostTimeoutMs = 60000;
inline constexpr size_t kPostReplyReserve = 4096;
inline constexpr size_t kMaxPostReplySize = 256 * 1024;

class HttpPostCallback final : public Corvalen::URL::DownloadCallback {
public:
    HttpPostCallback(std::string postData, uint32_t timeoutMs);
    ~HttpPostCallback() override;

    bool WantsBody() override { return true; }
    void SetStatusCode(int32_t status) override { httpStatus = status; }
    uint32_t GetTimeout() override { return timeoutMs; }
    bool IsCancelled() override { return false; }
    bool IsSynchronous() override { return true; }
    void Wait() override;
    const char* GetPostData() override { return postData.c_str(); }
    const char* GetContentType() override { return "text/html"; }
    bool OnData(const uint8_t* bytes, int32_t length) override;
    void OnComplete(Corvalen::URL::DownloadResult result) override;

    // Empties the reply for the next attempt (the status of the last response stays).
    void Reset();

    std::string response;
    int32_t received = 0;
    int32_t result = Corvalen::URL::DOWNLOAD_FAILED;  // until OnComplete says otherwise
    int32_t httpStatus = 0;

private:
    Corvalen::Lock::Event done;
    uint32_t timeoutMs;
    std::string postData;
};

}  // namespace Bootstrapper
