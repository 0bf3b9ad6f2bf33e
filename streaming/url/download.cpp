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

// "bytes <first>-<last>/<total or *>" -> first and last; false for any other form.
bool ParseContentRange(const std::string& text, int64_t* first, int64_t* last) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
        ++i;
    if (text.compare(i, 5, "bytes") != 0)
        return false;
    i += 5;
    if (i >= text.size() || (text[i] != ' ' && text[i] != '\t'))
        return false;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
        ++i;
    auto number = [&text, &i](int64_t* out) {
        const size_t start = i;
        int64_t value = 0;
        for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
            if (value > (std::numeric_limits<int64_t>::max() - 9) / 10)
                return false;
            value = value * 10 + (text[i] - '0');
        }
        *out = value;
        return i > start;
    };
    if (!number(first) || i >= text.size() || text[i] != '-')
        return false;
    ++i;
    return number(last) && i < text.size() && text[i] == '/' && *first <= *last;
}

// Whether a 2xx response holds the bytes a request for `range` asked for: a 206 whose
// Content-Range starts at the range's first byte and ends within it (a file shorter than the
// range ends early), or a 200 for a range from byte 0 (the whole resource from its start; the
// receiver keeps what it asked for). Any other answer to a range request, a server that ignored
// the Range header among them, would be taken for bytes it does not hold.
bool AnswersRange(const URLResponse& response, const ByteRange& range) {
    if (range.first == -1 && range.last == -1)
        return true;
    if (response.status == 200)
        return range.first == 0;
    if (response.status != 206)
        return false;
    for (const auto& [name, value] : response.headers) {
        if (!Corvalen::String::Ascii::EqualNoCase(name, "Content-Range"))
            continue;
        int64_t first = 0;
        int64_t last = 0;
        return ParseContentRange(value, &first, &last) && first == range.first &&
               last <= range.last;
    }
    return false;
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
    if (!AnswersRange(response, callback->GetRange())) {
        callback->OnComplete(DOWNLOAD_FAILED);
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
