#include "analytics/http/http_request.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "analytics/http/proxy.h"

namespace qva::analytics {
namespace {

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// libcurl's global state is set up once, before the first handle, and never torn down: a
// request may still be made by a thread that outlives the static destructors.
void InitCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool HoldsLineBreak(const std::string& text) {
    return text.find_first_of("\r\n") != std::string::npos;
}

}  // namespace

const std::string& DefaultUserAgent() {
    static const std::string* const userAgent =
        new std::string(std::string("Bootstrapper/") + kHttpProgramVersion);
    return *userAgent;
}

std::pair<CURLcode, long> PerformHttpRequest(
    const std::string& url, const HttpConfigureCallback& configure, const std::string& method,
    const HttpHeaders& headers, const std::string& userAgent, int32_t maxRedirects,
    int32_t attempts, const void* body, uint32_t bodyLength, std::chrono::milliseconds timeout) {
    using Clock = std::chrono::steady_clock;
    const bool bounded = timeout.count() > 0;
    const Clock::time_point deadline = Clock::now() + timeout;
    const auto left = [deadline] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    };
    if (body == nullptr && bodyLength != 0)
        return {CURLE_BAD_FUNCTION_ARGUMENT, 0};
    const std::string& agent = userAgent.empty() ? DefaultUserAgent() : userAgent;

    InitCurlOnce();
    std::unique_ptr<CURL, EasyDeleter> handle(curl_easy_init());
    if (!handle)
        return {CURLE_FAILED_INIT, 0};
    CURL* easy = handle.get();

    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());

    std::unique_ptr<curl_slist, ListDeleter> headerList;
    for (const auto& [name, value] : headers) {
        if (HoldsLineBreak(name) || HoldsLineBreak(value))
            continue;
        const std::string line = name + ": " + value;  // copied by curl_slist_append
        curl_slist* grown = curl_slist_append(headerList.get(), line.c_str());
        if (grown == nullptr)
            return {CURLE_OUT_OF_MEMORY, 0};
        (void)headerList.release();
        headerList.reset(grown);
    }
    if (headerList)
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headerList.get());
    curl_easy_setopt(easy, CURLOPT_USERAGENT, agent.c_str());

    // An empty proxy text keeps libcurl from reading the environment itself, so the proxy is
    // exactly the one found here (and loopback peers are never proxied).
    std::vector<std::string> proxies;
    const bool proxied =
        FindProxyForUrl(url, proxies,
                        bounded ? std::min(left(), kProxyScriptTimeout) : kProxyScriptTimeout) &&
        !proxies.empty();
    curl_easy_setopt(easy, CURLOPT_PROXY, proxied ? proxies.front().c_str() : "");

    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, maxRedirects > 0 ? 1L : 0L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, static_cast<long>(maxRedirects));
    curl_easy_setopt(easy, CURLOPT_FAILONERROR, 0L);
    // Several threads make transfers: no signals (libcurl would use SIGALRM for resolver
    // time-outs otherwise).
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);

    if (bodyLength != 0) {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(bodyLength));
    }

    if (configure)
        configure(easy);

    CURLcode result = CURLE_FAILED_INIT;
    for (int32_t made = 0; result != CURLE_OK && made < attempts; ++made) {
        if (bounded) {
            // What is left of the bound, for connecting and for the whole attempt alike.
            const long ms = static_cast<long>(left().count());
            if (ms <= 0) {
                result = CURLE_OPERATION_TIMEDOUT;
                break;
            }
            curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, ms);
            curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, ms);
        }
        result = curl_easy_perform(easy);
        // Each attempt was given all that was left, so its time-out is the bound's: curl's
        // timers may fire a millisecond early, which must not buy a further attempt.
        if (bounded && result == CURLE_OPERATION_TIMEDOUT)
            break;
    }

    long status = 0;
    if (curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK)
        status = 0;
    return {result, status};
}

}  // namespace qva::analytics
