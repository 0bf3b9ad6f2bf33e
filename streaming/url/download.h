// The single HTTP client for plain downloads, over libcurl: one request, described entirely by
// a DownloadCallback, and its response fed back through the same callback.
//
// Request: the URL text is percent-escaped (bytes not allowed in a URL: controls, space,
// '"', '<', '>', '\', '^', '`', '{', '|', '}' and bytes of 128 and above; '%' is kept, so an
// escaped URL stays as it is) and must be an absolute http or https URL. Method GetMethod; a
// body (GetPostData followed by CR LF, Content-type GetContentType or "text/html") only for
// POST and PUT; then the headers If-Modified-Since, Range ("bytes=first-last"), Cookie,
// User-Agent, Authorization and every GetHeaders entry, each replacing an earlier one of the same
// name (compared without case). Redirects are followed (http and https only). Proxies come from
// the environment (http_proxy, https_proxy, no_proxy), never for 127.0.0.1 or localhost.
// Cookies set by responses are kept in one in-memory store for the process and sent with later
// requests, unless the callback's DisableCookieHandling is true.
//
// Time-out: GetTimeout is an idle time-out, not a limit on the whole transfer: connecting may
// take that long, and the transfer is abandoned once no byte has moved either way for that long
// (noticed within a tenth of it, or within a second for time-outs above ten seconds). 0 takes
// 60 seconds.
//
// Synchronous callbacks (IsSynchronous true) run on the calling thread: the whole response is
// read, then SetStatusCode, the 2xx header calls and one OnData with the whole body (an empty
// body included) follow, then OnComplete and last Wait. Any transport error gives
// DOWNLOAD_NO_CONNECTION (a body beyond 2^31 - 1 bytes gives DOWNLOAD_FAILED). IsCancelled may
// be asked from the transfer's progress check (at least once a second, more often for short
// time-outs): true ends the request with DOWNLOAD_CANCELLED, so another thread can stop a
// caller that waits on a silent server.
//
// Asynchronous callbacks run on the one download thread of the process ("CorvalenCore
// URLDownload Async Thread", started by the first asynchronous Download and ended by
// ShutdownDownloadThread or at process exit), in the order of download_callback.h. Transport
// errors map to DOWNLOAD_TIMED_OUT (idle time-out), DOWNLOAD_HOST_NOT_FOUND (name lookup),
// DOWNLOAD_NO_CONNECTION (connection refused, lost or unreachable) and DOWNLOAD_FAILED.
//
// Threads: Download may be called from any thread, the download thread's own callbacks
// included.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "streaming/url/download_callback.h"

namespace Corvalen::URL {

inline constexpr const char* kDownloadThreadName = "CorvalenCore URLDownload Async Thread";

// Builds and starts one request. Returns false without calling OnComplete or Wait when no
// request can be made (null argument, a URL that does not parse, a range with first > last, a
// method that is not an HTTP token) or, asynchronously, when the download thread cannot take
// it (not started, or shutting down); the last error is then ERROR_INVALID.
// Synchronous: true only when the request ended with DOWNLOAD_OK. Asynchronous: true when the
// request was handed to the download thread, which then calls OnComplete exactly once.
bool Download(const char* url, DownloadCallback* callback);

// A response's status and headers as they arrived.
struct URLResponse {
    bool hasStatus = false;
    int32_t status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
};

// Turns a response into callback calls: without a status SetStatusCode(-1) and
// OnComplete(DOWNLOAD_FAILED); else SetStatusCode(status), then for 2xx OnResponseOK and, per
// header in order, OnLastModified / OnContentLength for "Last-Modified" / "Content-Length"
// (names compared without case) and true (the body is to be read); any other status calls
// OnComplete with its result (304, 400, 403, 404 their own, others DOWNLOAD_FAILED) and answers
// false.
// A request with a range (GetRange not {-1, -1}) accepts only a 206 whose Content-Range
// ("bytes first-last/total") starts at the range's first byte and ends at or before its last,
// or a 200 when the range starts at byte 0; any other 2xx (a server that ignored the range
// and sent the file from its start, a 206 for other bytes) ends with OnComplete(DOWNLOAD_FAILED)
// after SetStatusCode, without OnResponseOK or body.
bool HandleURLResponse(const URLResponse& response, DownloadCallback* callback);

// The value of a Content-Length header as a 32-bit integer: leading white space and one sign
// skipped, then the decimal digits, saturated to the int32 range; 0 without digits.
int32_t ParseInt32(const std::string& text);

// Stops the download thread and joins it: requests still running or waiting end with
// OnComplete(DOWNLOAD_CANCELLED) on that thread first. A later asynchronous Download starts a
// new thread. True when no download thread runs afterwards; false (doing nothing) when called
// on the download thread itself.
bool ShutdownDownloadThread();

}  // namespace Corvalen::URL
