// The description of one HTTP request and the receiver of its response, handed to
// Corvalen::URL::Download (download.h).
//
// Implementations keep the order of the operations below. Operations with a body here are the
// shared defaults (no If-Modified-Since, no range, no authorization, no extra headers, no post
// data, the content type "text/html" chosen by Download, the method from GetPostData/WantsBody,
// the user agent "Corvalen Web Client", no cookie, normal cookie handling); the pure ones every
// implementation answers itself.
//
// Texts returned by the getters are borrowed: Download copies them at once, while it builds the
// request on the calling thread, so they need only stay valid until the getter is called again.
//
// Threads: a synchronous callback (IsSynchronous true) is called only on the thread that called
// Download. An asynchronous one is asked for the request on the calling thread and then gets
// every response call on the download thread, in this order: SetStatusCode, OnResponseOK and
// the header calls (2xx only), OnData followed by IsCancelled for each body chunk, and exactly
// one OnComplete, which may come before or after Download has returned. The callback belongs to
// the caller and must outlive OnComplete; after OnComplete nothing touches it any more.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace Corvalen::URL {

// The final result of a download, passed to OnComplete.
enum DownloadResult : int32_t {
    DOWNLOAD_OK = 0,              // the whole body was delivered and accepted
    DOWNLOAD_FAILED = 1,          // another HTTP status, no status, or another failure
    DOWNLOAD_TIMED_OUT = 2,       // connecting or the transfer stayed idle for the time-out
    DOWNLOAD_NOT_FOUND = 3,       // HTTP 404
    DOWNLOAD_NOT_MODIFIED = 4,    // HTTP 304
    DOWNLOAD_WRITE_FAILED = 5,    // OnData refused a chunk
    DOWNLOAD_FORBIDDEN = 6,       // HTTP 403
    DOWNLOAD_HOST_NOT_FOUND = 7,  // the host name could not be resolved
    DOWNLOAD_NO_CONNECTION = 8,   // no connection, or it was lost; any transport error of a
                                  // synchronous request
    DOWNLOAD_CANCELLED = 9,       // IsCancelled answered true after a chunk, or shutdown
    DOWNLOAD_BAD_REQUEST = 10,    // HTTP 400
};

// A byte range for the Range header; both ends -1 means none.
struct ByteRange {
    int64_t first = -1;
    int64_t last = -1;
};

// One cookie sent as "name=value" when both are non-null.
struct Cookie {
    const char* name = nullptr;
    const char* value = nullptr;
};

// Extra request headers, sent in this map's order (names ascending, byte-wise).
using HeaderMap = std::map<std::string, std::string>;

class DownloadCallback {
public:
    DownloadCallback() = default;
    DownloadCallback(const DownloadCallback&) = delete;
    DownloadCallback& operator=(const DownloadCallback&) = delete;
    virtual ~DownloadCallback();

    // Value of the If-Modified-Since header; null sends none.
    virtual const char* GetIfModifiedSince();
    // Consulted only by the default GetMethod.
    virtual bool WantsBody() = 0;
    // Last-Modified of a 2xx response.
    virtual void OnLastModified(const char* text);
    // Content-Length of a 2xx response, read as a 32-bit integer.
    virtual void OnContentLength(int32_t length);
    // Once for a 2xx status, before the header calls.
    virtual void OnResponseOK();
    // The HTTP status of the response; -1 when it carries none.
    virtual void SetStatusCode(int32_t status) = 0;
    // The idle time-out in milliseconds (see Download).
    virtual uint32_t GetTimeout() = 0;
    virtual ByteRange GetRange();
    // Authorization header value; null or "" sends none.
    virtual const char* GetAuthorization();
    // Extra headers set after all others (replacing any of the same name); null for none. The
    // map is copied before Download returns.
    virtual const HeaderMap* GetHeaders();
    // Polled after every body chunk of an asynchronous request.
    virtual bool IsCancelled() = 0;
    // True runs the request on the calling thread.
    virtual bool IsSynchronous() = 0;
    // Blocks until OnComplete has been called; Download calls it last on a synchronous request.
    virtual void Wait() = 0;
    // Request body text; sent (followed by CR LF) only with the method POST or PUT.
    virtual const char* GetPostData();
    // Content-type of the body; null sends "text/html".
    virtual const char* GetContentType();
    // "POST" when GetPostData is not null, else "GET" when WantsBody, else "HEAD".
    virtual const char* GetMethod();
    // A flag that Download does not consult.
    virtual bool GetUnusedOption();
    // User-Agent header value; null sends none.
    virtual const char* GetUserAgent();
    virtual Cookie GetCookie();
    // True keeps the request out of the process's cookie store (neither sent nor stored).
    virtual bool DisableCookieHandling();
    // One chunk of the body (bytes valid for the call only); false aborts the request with
    // DOWNLOAD_WRITE_FAILED.
    virtual bool OnData(const uint8_t* bytes, int32_t length) = 0;
    // The final result, at most once per request.
    virtual void OnComplete(DownloadResult result) = 0;
};

}  // namespace Corvalen::URL
