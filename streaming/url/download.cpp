#include "streaming/url/download.h"

#include <cctype>
#include <limits>

#include "core/error/error.h"
#include "core/string/ascii.h"
#include "streaming/url/download_thread.h"
#include "streaming/url/transfer.h"

namespace Corvalen::URL {
namespace {

DownloadResult ResultForStatus(int32_t status) {
    switch (status) {
        case 304:
            return DOWNLOAD_NOT_MODIFIED;
        case 400:
            return DOWNLOAD_BAD_REQUEST;
        case 403:
            return DOWNLOAD_FORBIDDEN;
        case 404:
            return DOWNLOAD_NOT_FOUND;
        default:
            return DOWNLOAD_FAILED;
    }
}

}  // namespace

int32_t ParseInt32(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    int64_t value = 0;
    constexpr int64_t kLimit = int64_t{std::numeric_limits<int32_t>::max()} + 1;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > kLimit)
            value = kLimit;
    }
    if (negative)
        return static_cast<int32_t>(-value);  // -2^31 at most
    return value > std::numeric_limits<int32_t>::max() ? std::numeric_limits<int32_t>::max()
                                                       : static_cast<int32_t>(value);
}

bool HandleURLResponse(const URLResponse& response, DownloadCallback* callback) {
    if (!response.hasStatus) {
        callback->SetStatusCode(-1);
        callback->OnComplete(DOWNLOAD_FAILED);
        return false;
    }
    callback->SetStatusCode(response.status);
    if (response.status < 200 || response.status > 299) {
        callback->OnComplete(ResultForStatus(response.status));
        return false;
    }
    callback->OnResponseOK();
    for (const auto& [name, value] : response.headers) {
        if (Corvalen::String::Ascii::EqualNoCase(name, "Last-Modified")) {
            callback->OnLastModified(value.c_str());
        } else if (Corvalen::String::Ascii::EqualNoCase(name, "Content-Length")) {
            callback->OnContentLength(ParseInt32(value));
        }
    }
    return true;
}

bool Download(const char* url, DownloadCallback* callback) {
    std::unique_ptr<Internal::Transfer> transfer = Internal::Transfer::Build(url, callback);
    if (transfer == nullptr) {
        Error::SetLastError(Error::ERROR_INVALID);
        return false;
    }
    if (transfer->synchronous())
        return transfer->RunSynchronous();
    if (!Internal::EnqueueAsynchronous(std::move(transfer))) {
        Error::SetLastError(Error::ERROR_INVALID);
        return false;
    }
    return true;
}

bool ShutdownDownloadThread() {
    return Internal::StopDownloadThread();
}

}  // namespace Corvalen::URL
