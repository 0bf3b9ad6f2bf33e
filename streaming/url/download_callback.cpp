/*
 * Gives the callback interface its shared answers for a plain request: null pointers and
 * value-initialised structs stand for absent, and the response hooks do nothing.
 */
#include "streaming/url/download_callback.h"

namespace Corvalen::URL {

DownloadCallback::~DownloadCallback() = default;

const char* DownloadCallback::GetIfModifiedSince() {
    return nullptr;
}

void DownloadCallback::OnLastModified(const char* /*text*/) {}

void DownloadCallback::OnContentLength(int32_t /*length*/) {}

void DownloadCallback::OnResponseOK() {}

ByteRange DownloadCallback::GetRange() {
    return ByteRange{};
}

const char* DownloadCallback::GetAuthorization() {
    return nullptr;
}

const HeaderMap* DownloadCallback::GetHeaders() {
    return nullptr;
}

const char* DownloadCallback::GetPostData() {
    return nullptr;
}

const char* DownloadCallback::GetContentType() {
    return nullptr;
}

const char* DownloadCallback::GetMethod() {
    // Both questions are virtual calls, so overriding GetPostData or WantsBody changes the method
    // as well. The test is for null, not for emptiness: an empty post text still makes a POST.
    if (GetPostData() != nullptr)
        return "POST";
    return WantsBody() ? "GET" : "HEAD";
}

bool DownloadCallback::GetUnusedOption() {
    return false;
}

const char* DownloadCallback::GetUserAgent() {
    return "Corvalen Web Client";
}

Cookie DownloadCallback::GetCookie() {
    return Cookie{};
}

bool DownloadCallback::DisableCookieHandling() {
    return false;
}

}  // namespace Corvalen::URL
