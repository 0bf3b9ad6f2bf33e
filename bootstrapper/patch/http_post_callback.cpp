/*
 * Collects the reply of a blocking download: OnData gathers the body, OnComplete stores the result
 * and signals the event that Wait blocks on. Reset must run between attempts, or the next body
 * would be appended to the last.
 */
#include "bootstrapper/patch/http_post_callback.h"

namespace Bootstrapper {

HttpPostCallback::HttpPostCallback(std::string postData, uint32_t timeoutMs)
    : timeoutMs(timeoutMs), postData(std::move(postData)) {
    response.reserve(kPostReplyReserve);
    Corvalen::Lock::CreateEvent(&done);
}

HttpPostCallback::~HttpPostCallback() {
    Corvalen::Lock::DestroyEvent(&done);
}

void HttpPostCallback::Wait() {
    Corvalen::Lock::WaitEvent(&done);
}

bool HttpPostCallback::OnData(const uint8_t* bytes, int32_t length) {
    if (length <= 0)
        return true;
    // A body of exactly 262144 bytes still passes.
    if (response.size() + static_cast<size_t>(length) > kMaxPostReplySize)
        return false;
    response.append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length));
    received += length;
    return true;
}

void HttpPostCallback::OnComplete(Corvalen::URL::DownloadResult completed) {
    result = completed;
    // Signalled last, so that whoever returns from Wait finds the result set.
    Corvalen::Lock::SignalEvent(&done);
}

void HttpPostCallback::Reset() {
    response.clear();
    received = 0;
    result = Corvalen::URL::DOWNLOAD_FAILED;
}

}  // namespace Bootstrapper
