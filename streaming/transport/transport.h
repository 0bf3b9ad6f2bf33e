// The streaming transport: fetches one byte range of a streamed file from wherever the manifest
// says it lives and hands exactly those bytes to the caller.
//
// A file is read from a local path ("file://...") or downloaded from the manifest's servers
// ("http://..."), the scheme chosen without regard to letter case. On the servers a file is
// stored plainly under its path, or, with a transport item (md5size M > 0, splitsize P > 0), in
// the split layout: the data cut into blocks of M bytes (the last may be shorter), each followed
// by the 32 hexadecimal digits of its MD5, and that stream cut into parts of
// Q = P + (P / M) × 32 bytes named "<path>.<k>". Data byte x lies at stored offset
// x + (x / M) × 32, in part (that offset) / Q.
//
// DownloadURL maps the range onto the layout, fetches the stored range of whole blocks that
// covers it from every part it touches (however many), each through the multi-server download
// (multi_server.h) with up to `attempts` tries, checks every block's digest (a bad block fails
// its part's try), and copies out exactly the requested bytes. A response longer than its range
// is cut at the range's end and its request cancelled; only responses that hold the range count
// (download.h: a server that ignores Range fails every range after the file's start).
//
// Failures are reported once, at the end, on the thread's error chain (category 21): "<reason>
// - <url> (<last HTTP status>)", the code the last download result.
//
// Threads: FetchRange and its handlers may run on several threads at once; each call has its
// own callback and each thread its own stored-range buffer. The callback's response calls run on
// the download thread while the caller waits for its completion. The settings are read at every
// transfer and meant to be set before streaming starts.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "core/lock/event.h"
#include "streaming/manifest/manifest_items.h"
#include "streaming/url/download_callback.h"
#include "streaming/url/server_list.h"

namespace Corvalen::Streaming {

// While downloads are disabled (offline), the transport refuses every fetch.
void DisableDownloads();
void EnableDownloads();
bool AreDownloadsDisabled();

namespace Transport {

inline constexpr int32_t kDigestChars = 32;
inline constexpr int32_t kDefaultTimeoutMs = 10000;
// How long an attempt may take to answer before the next server is asked.
inline constexpr uint32_t kServerWaitMs = 1000;

// The process-wide settings every transfer takes: the idle time-out (default 10000 ms), whether
// transfers run on the calling thread (default false) and a cookie sent with every request
// (default none; a null part leaves that part unchanged, both parts must be non-empty).
void SetTimeout(int32_t milliseconds);
void SetSynchronous(bool synchronous);
void SetCookie(const char* name, const char* value);

// What the caller knows of the file to fetch.
struct TransferContext {
    const Manifests::TransportItem* transportItem = nullptr;  // null: stored plainly; not owned
    std::string url;       // the full URL or "file://" path (chooses the handler; in messages)
    std::string path;      // the path relative to the servers
    int32_t attempts = 1;  // tries of each part
    URL::ServerList* servers = nullptr;  // not owned; the caller holds a reference
};

// The callback of one part's transfer: the body goes into the caller's memory, at most the
// range's length of it.
class TransportHttpCallback : public URL::DownloadCallback {
public:
    // Takes the time-out, the mode and the cookie from the settings.
    TransportHttpCallback();
    ~TransportHttpCallback() override;

    // Where the next body goes: `capacity` bytes at `output` (not owned).
    void SetOutput(uint8_t* output, int64_t capacity);
    // Readies the callback for a transfer of [first, last]: nothing received, not complete.
    void StartPart(int64_t first, int64_t last);
    // Waits for OnComplete (resumed after signals).
    void WaitForCompletion();

    int64_t received() const { return received_; }
    bool completed() const { return completed_; }
    int32_t result() const { return result_; }
    int32_t status() const { return status_; }

    bool WantsBody() override { return true; }
    void SetStatusCode(int32_t status) override { status_ = status; }
    uint32_t GetTimeout() override { return static_cast<uint32_t>(timeoutMs_); }
    URL::ByteRange GetRange() override { return URL::ByteRange{first_, last_}; }
    bool IsCancelled() override { return overflow_; }
    bool IsSynchronous() override { return synchronous_; }
    void Wait() override;
    URL::Cookie GetCookie() override;
    // Takes at most the rest of the range; more sets the overflow flag, which cancels the
    // request. Always true.
    bool OnData(const uint8_t* bytes, int32_t length) override;
    // DOWNLOAD_OK and DOWNLOAD_CANCELLED (a response cut at its range) count as complete.
    void OnComplete(URL::DownloadResult result) override;
    void SetRange(int64_t first, int64_t last);
    void SetCookie(const std::string& name, const std::string& value);
    void SetTimeout(int32_t milliseconds) { timeoutMs_ = milliseconds; }

private:
    uint8_t* output_ = nullptr;  // not owned
    int64_t capacity_ = 0;
    std::string cookieName_;
    std::string cookieValue_;
    int64_t received_ = 0;
    int64_t first_ = 0;
    int64_t last_ = 0;
    int32_t timeoutMs_;
    bool synchronous_;
    Lock::Event completion_;
    bool overflow_ = false;
    int32_t result_ = 0;
    bool completed_ = false;
    int32_t status_ = 0;
};

// The stored range of whole blocks with their digests that covers data bytes [*first, *last]
// of a file of `fileSize` bytes with blocks of `md5Size`: both are rewritten; the answer is the
// offset of the first data byte within its block.
int64_t StoredRange(int64_t* first, int64_t* last, int32_t md5Size, int64_t fileSize);

// Refuses while downloads are disabled; otherwise the handler of the context's scheme.
bool FetchRange(const TransferContext& context, void* destination, int64_t fileSize, int64_t offset,
                int64_t length);
// Reads the range from the local file the URL names after "file://"; true when every byte was
// read. No retries, no checks.
bool CopyFileURL(const TransferContext& context, void* destination, int64_t fileSize,
                 int64_t offset, int64_t length);
// Downloads the range from the servers (see the header comment).
bool DownloadURL(const TransferContext& context, void* destination, int64_t fileSize,
                 int64_t offset, int64_t length);

}  // namespace Transport
}  // namespace Corvalen::Streaming
