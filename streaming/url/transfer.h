// One request as libcurl runs it: the easy handle built from a DownloadCallback, everything the
// handle points at, and the state of its response. Internal to the download code.
//
// Threads: a transfer is built on the thread that called Download and from then on used by one
// thread only (that thread for a synchronous request, the download thread otherwise).
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "streaming/url/download.h"
#include "streaming/url/download_callback.h"

namespace Corvalen::URL::Internal {

// curl_global_init once per process, and the process's shared cookie store.
void InitializeCurl();
CURLSH* CookieShare();

class Transfer {
public:
    // Null when no request can be made from the callback (see Download).
    static std::unique_ptr<Transfer> Build(const char* url, DownloadCallback* callback);
    ~Transfer();
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    CURL* easy() const { return easy_; }
    DownloadCallback* callback() const { return callback_; }  // not owned
    bool synchronous() const { return synchronous_; }

    // Runs the whole request on the calling thread, completes the callback and waits on it.
    bool RunSynchronous();

    // The asynchronous end: OnComplete with the result that `code` (curl's result of the
    // transfer) stands for, unless the callback was completed already. Nothing touches the
    // callback afterwards.
    void FinishAsynchronous(CURLcode code);
    // Ends a request that never ran to its end (shutdown).
    void Cancel();

    // How long a poll may sleep so that the idle time-out is noticed in time (curl itself wakes
    // an idle transfer only once a second).
    int PollSliceMs() const;

    // The result that a curl error stands for.
    static DownloadResult MapAsynchronousError(CURLcode code);

    // Percent-escapes the bytes that a URL cannot hold (see download.h).
    static std::string EscapeUrl(const char* text);

private:
    Transfer() = default;

    static size_t HeaderThunk(char* data, size_t size, size_t count, void* self);
    static size_t WriteThunk(char* data, size_t size, size_t count, void* self);
    static int ProgressThunk(void* self, curl_off_t downloadTotal, curl_off_t downloaded,
                             curl_off_t uploadTotal, curl_off_t uploaded);
    bool IsIdleTooLong(curl_off_t downloaded, curl_off_t uploaded);
    size_t OnHeaderLine(const char* data, size_t length);
    size_t OnBody(const char* data, size_t length);
    void EndOfHead();
    CURLcode PerformHere();
    void Complete(DownloadResult result);

    CURL* easy_ = nullptr;                  // owned
    CURLU* url_ = nullptr;                  // owned; the handle refers to it
    curl_slist* headerList_ = nullptr;      // owned; the handle refers to it
    std::string postBody_;                  // the handle refers to it
    DownloadCallback* callback_ = nullptr;  // not owned
    bool synchronous_ = true;

    URLResponse current_;  // the response whose head is arriving, or the final one
    bool currentHasLocation_ = false;
    bool finalSeen_ = false;     // the head of the response that is reported has ended
    bool headReported_ = false;  // HandleURLResponse ran (asynchronous)
    bool receivedData_ = false;  // a body chunk of the final response arrived
    bool completed_ = false;     // OnComplete was called
    bool bodyTooLarge_ = false;  // synchronous body beyond what OnData can take
    std::optional<DownloadResult> abortResult_;  // why a body callback stopped the transfer
    std::string body_;                           // synchronous: the final response's body

    // The idle time-out: the transfer ends once neither direction moved for this long.
    std::chrono::milliseconds idleLimit_{0};
    std::chrono::steady_clock::time_point lastActivity_;
    curl_off_t lastDownloaded_ = -1;
    curl_off_t lastUploaded_ = -1;
    bool idleTimedOut_ = false;
};

}  // namespace Corvalen::URL::Internal
