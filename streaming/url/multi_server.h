// Downloads that may be served by any server of a ServerList (server_list.h): the list is
// ranked, then the servers are asked in that order. Each attempt has `waitMs` to produce a first
// 2xx response or to end; when it does neither, it counts as a time-out of its server, is
// abandoned (it keeps running detached and is cancelled at its next body chunk) and the next
// server is asked. An attempt that ends in time, successfully or not, ends the search: a 404
// reaches the target and no other server is asked.
//
// Every attempt runs asynchronously on the download thread (download.h) through a
// MultiServerCallback that forwards to the real callback while its attempt is the current one
// and records its server's statistics: a response-time sample at the first 2xx response, an
// error for the results DOWNLOAD_FAILED, _TIMED_OUT, _NOT_FOUND, _FORBIDDEN, _HOST_NOT_FOUND and
// _NO_CONNECTION, and a throughput sample for DOWNLOAD_OK. Every attempt's URL is the server
// name and the path joined by Corvalen::String::CombinePath.
//
// Threads: both downloads may be called from any thread, several at once on one list. A
// synchronous target has its result when the call returns; an asynchronous one gets its
// callbacks on the download thread and the caller waits for its OnComplete itself.
#pragma once

#include <cstdint>
#include <mutex>
#include <set>
#include <string>

#include "core/lock/event.h"
#include "streaming/url/download_callback.h"
#include "streaming/url/server_list.h"

namespace Corvalen::URL {

// The wrapper of one attempt. Made with two references: one for the running request (dropped
// at OnComplete, or by the creator when Download refused to start) and one for the creator.
//
// Threads: the response calls arrive on the download thread; Abandon, the event and Release
// belong to the creator's thread. Abandon and forwarding exclude each other: once Abandon has
// returned, no call reaches the target any more.
class MultiServerCallback : public DownloadCallback {
public:
    // `list` gains a reference for the wrapper's lifetime; the target is not owned.
    MultiServerCallback(DownloadCallback* target, std::string serverName, std::string host,
                        ServerList* list);

    // Drops one reference; the last deletes the wrapper.
    void Release();
    // Detaches the wrapper from its target, unless the attempt has already answered it (a 2xx
    // response or its completion reached the target): then nothing changes and the answer is
    // false.
    bool Abandon();
    // Signalled at the first 2xx response and at completion (never above one count).
    Lock::Event* event() { return &event_; }
    // Whether the wrapper is still attached to a target that is synchronous.
    bool HasSynchronousTarget();
    const std::string& serverName() const { return serverName_; }

    const char* GetIfModifiedSince() override;
    bool WantsBody() override;
    void OnLastModified(const char* text) override;
    void OnContentLength(int32_t length) override;
    void OnResponseOK() override;
    void SetStatusCode(int32_t status) override;
    uint32_t GetTimeout() override;
    ByteRange GetRange() override;
    const char* GetAuthorization() override;
    const HeaderMap* GetHeaders() override;
    bool IsCancelled() override;
    bool IsSynchronous() override { return false; }
    void Wait() override;
    const char* GetPostData() override;
    const char* GetContentType() override;
    const char* GetMethod() override;
    bool GetUnusedOption() override;
    const char* GetUserAgent() override;
    Cookie GetCookie() override;
    bool DisableCookieHandling() override;
    bool OnData(const uint8_t* bytes, int32_t length) override;
    void OnComplete(DownloadResult result) override;

private:
    ~MultiServerCallback() override;

    // The target when the wrapper is attached, else null; only with forwardLock_ held.
    DownloadCallback* Target() const { return attached_ ? target_ : nullptr; }

    std::mutex forwardLock_;  // held while a call is forwarded, and by Abandon
    DownloadCallback* target_;
    bool attached_ = true;
    bool answered_ = false;  // a 2xx response or the completion was forwarded
    Lock::Event event_;
    uint32_t references_ = 2;
    const std::string serverName_;
    const std::string host_;
    std::string userAgent_;
    bool hasUserAgent_ = false;
    ServerList* list_;  // one reference held
    const uint64_t startNs_;
    int64_t bytes_ = 0;
    HeaderMap headers_;
};

// Asks the servers of `list` in ranked order, as described above, starting with the first entry
// whose name is not in `usedNames` (the first entry when every one is, or when no set is given)
// and adding every server it asks to `usedNames` (when given). With no list, an empty list, or a
// path that starts with "http://" (any case) the path itself is downloaded, without statistics.
// Returns the result of the last Download it made (false when that one refused to start).
bool DownloadFromServerList(ServerList* list, const char* path, DownloadCallback* target,
                            std::set<std::string>* usedNames, uint32_t waitMs);

}  // namespace Corvalen::URL

namespace Corvalen::Streaming::Transport {

// The multi-server download of the streaming transport and the manifest reader: as
// DownloadFromServerList, starting with the best-ranked server.
bool DownloadFromServers(URL::ServerList* list, const char* path, URL::DownloadCallback* target,
                         uint32_t waitMs);

}  // namespace Corvalen::Streaming::Transport
