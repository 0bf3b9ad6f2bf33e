// PerformHttpRequest: one HTTP transfer over libcurl's easy interface, made on the calling thread.
//
//     auto [result, status] = qva::analytics::PerformHttpRequest(
//         url, nullptr, "POST", headers, "", 0, 1, body.data(), body.size());
//
// Threads: any thread; the call blocks it for the whole transfer (all attempts). Calls on
// different threads share nothing but libcurl's global state, initialised once on first use.
//
// Time-outs: a caller that must not hang gives a time-out, which bounds the whole call: the
// proxy lookup (an auto-configuration script included) and every attempt together. Without one
// (0) only a proxy script is bounded (kProxyScriptTimeout) and libcurl's defaults hold (no total
// time-out); such a caller may set CURLOPT_CONNECTTIMEOUT_MS and CURLOPT_TIMEOUT_MS in its
// configure callback.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>

namespace qva::analytics {

// The program version the default user agent carries.
inline constexpr char kHttpProgramVersion[] = "1.0.0.2955";

// Request headers by name; a name entered twice is sent twice.
using HttpHeaders = std::unordered_multimap<std::string, std::string>;

// Called once with the transfer's handle after every option of the request is set and before
// the first attempt; it may set further options (header function, time-outs). The handle is
// borrowed: it is freed when PerformHttpRequest returns.
using HttpConfigureCallback = std::function<void(CURL* handle)>;

// "Bootstrapper/" and kHttpProgramVersion: the user agent sent when no override is given.
const std::string& DefaultUserAgent();

// Makes the transfer and returns (libcurl result, HTTP status of the last answer; 0 when none
// was received).
//
// - method: sent as the request's method text as it stands (CURLOPT_CUSTOMREQUEST).
// - headers: each sent as "name: value", in the map's iteration order. An entry whose name or
//   value holds a CR or LF is left out: it would split the request.
// - userAgent: the override; empty sends DefaultUserAgent().
// - maxRedirects: above 0 follows redirects, at most that many; otherwise none are followed.
// - attempts: the transfer is repeated while it fails (a libcurl error, not an HTTP status),
//   at most that many times in all, without pause; 0 or less makes no transfer and returns
//   (CURLE_FAILED_INIT, 0).
// - body, bodyLength: sent when the length is not 0; not copied, so it must stay valid for the
//   call. A null body with a non-zero length makes no transfer: (CURLE_BAD_FUNCTION_ARGUMENT, 0).
// - Proxy: the one FindProxyForUrl gives, else none at all (the environment is not consulted by
//   libcurl behind our back); loopback addresses are never proxied.
// - timeout: above 0, the bound of the whole call (see above); when it runs out before an
//   attempt, no further attempt is made and the result is CURLE_OPERATION_TIMEDOUT.
// HTTP error statuses are answers, not failures (fail-on-error is off).
std::pair<CURLcode, long> PerformHttpRequest(const std::string& url,
                                             const HttpConfigureCallback& configure,
                                             const std::string& method, const HttpHeaders& headers,
                                             const std::string& userAgent, int32_t maxRedirects,
                                             int32_t attempts, const void* body,
                                             uint32_t bodyLength,
                                             std::chrono::milliseconds timeout = {});

}  // namespace qva::analytics
