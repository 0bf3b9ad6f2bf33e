/*
 * Tries ranked servers one after another until one answers, and feeds what each attempt shows back
 * into the list's statistics. The calling thread starts a wrapper per attempt and sleeps on its
 * event, while the request drives the wrapper, which passes calls on to the real callback. One
 * mutex in the wrapper decides the race between an answer and a time-out: either the answer is
 * marked first and the search ends, or the wrapper is detached first and the target hears nothing
 * more from it. Two references let the request and the caller finish in either order.
 */
#include "streaming/url/multi_server.h"

#include <vector>

#include "core/lock/atomic.h"
#include "core/string/path.h"
#include "core/string/string_basics.h"
#include "core/string/string_util.h"
#include "core/time/time.h"
#include "streaming/url/download.h"

namespace Corvalen::URL {
namespace {

bool IsAbsoluteHttp(const char* path) {
    return String::CompareNoCaseN(path, "http://", 7) == 0;
}

// The results that count as a failure of the server: 1, 2, 3, 6, 7 and 8.
bool CountsAsError(DownloadResult result) {
    // The constant is a bit mask indexed by the result. For 3, 462 >> 3 is 57, which is odd, so it
    // counts; for 4, 462 >> 4 is 28, which is even, so it does not. The range check comes first
    // because shifting by a negative or too large amount is undefined.
    return result >= 0 && result <= 8 && ((462 >> result) & 1) != 0;
}

// The two extra characters leave room for a separator and the closing null: a 10-character server
// and a 5-character path get 17.
std::string JoinUrl(const std::string& server, const char* path) {
    // Sized to the whole text: a cut URL would name another file.
    std::vector<char> buffer(server.size() + String::Length(path) + 2);
    File::CombinePath(buffer.data(), static_cast<int32_t>(buffer.size()), server.c_str(), path);
    return buffer.data();
}

struct Attempt {
    MultiServerCallback* wrapper = nullptr;  // the creator's reference
    bool started = false;                    // Download took the request
};

// Counts the attempt before the download is tried, so a refused start counts too. The caller gets
// one reference in either case and must release it; after a refusal it is the only one left.
Attempt StartAttempt(ServerList* list, const ServerEntry& entry, const char* path,
                     DownloadCallback* target) {
    Attempt attempt;
    attempt.wrapper = new MultiServerCallback(target, entry.name, entry.host, list);
    list->WithEntry(entry.name, [](ServerEntry& found) { found.attempts += 1.0; });
    const std::string url = JoinUrl(entry.name, path);
    attempt.started = Download(url.c_str(), attempt.wrapper);
    if (!attempt.started)
        attempt.wrapper->Release();  // the request's reference: it will never complete
    return attempt;
}

}  // namespace

// The clock starts here, before the request is handed over, so any time spent queued is part of
// both the response and the throughput samples. The user agent is copied now so that it can be
// given out later without asking the target.
MultiServerCallback::MultiServerCallback(DownloadCallback* target, std::string serverName,
                                         std::string host, ServerList* list)
    : target_(target),
      serverName_(std::move(serverName)),
      host_(std::move(host)),
      list_(list),
      startNs_(Time::GetNanoseconds()) {
    Lock::CreateEvent(&event_);
    list_->AddRef();
    if (target_ != nullptr) {
        if (const char* agent = target_->GetUserAgent(); agent != nullptr) {
            userAgent_ = agent;
            hasUserAgent_ = true;
        }
    }
}

MultiServerCallback::~MultiServerCallback() {
    list_->Release();
    Lock::DestroyEvent(&event_);
}

// The decrement is atomic because the request and the creator may drop their references at the
// same moment on different threads.
void MultiServerCallback::Release() {
    if (Lock::AtomicDecrement(&references_) == 0)
        delete this;
}

// Because the lock is held while a call is forwarded, this also waits for a call already inside
// the target to return. A true answer therefore leaves the target free for the next attempt.
bool MultiServerCallback::Abandon() {
    std::lock_guard<std::mutex> hold(forwardLock_);
    if (answered_)
        return false;
    attached_ = false;
    target_ = nullptr;
    return true;
}

bool MultiServerCallback::HasSynchronousTarget() {
    std::lock_guard<std::mutex> hold(forwardLock_);
    DownloadCallback* target = Target();
    return target != nullptr && target->IsSynchronous();
}

// This and the getters below ask the target under the lock and fall back to a fixed answer once
// detached, so a request that is still running never reaches the old target.
const char* MultiServerCallback::GetIfModifiedSince() {
    std::lock_guard<std::mutex> hold(forwardLock_);
    DownloadCallback* target = Target();
    return target != nullptr ? target->GetIfModifiedSince() : nullptr;
}

bool MultiServerCallback::WantsBody() {
    std::lock_guard<std::mutex> hold(forwardLock_);
    DownloadCallback* target = Target();
    return target != nullptr && target->WantsBody();
}

void MultiServerCallback::OnLastModified(const char* text) {
    std::lock_guard<std::mutex> hold(forwardLock_);
    if (DownloadCallback* target = Target())
        target->OnLastModified(text);
}

void MultiServerCallback::OnContentLength(int32_t length) {
    std::lock_guard<std::mutex> hold(forwardLock_);
    if (DownloadCallback* target = Target())
        target->OnContentLength(length);
}

// The sample is recorded even when the wrapper has been abandoned, so a server that answers late
// still has its slow response averaged in. Recording comes before the forwarding lock is taken, so
// that lock is not held while the list is updated.
void MultiServerCallback::OnResponseOK() {
    const double sample = static_cast<double>(Time::GetNanoseconds() - startNs_ + 1);
    list_->WithEntry(serverName_, [sample](ServerEntry& entry) {
        entry.averageResponse = entry.responses.Add(sample);
        if (entry.averageResponse > entry.maxAverageResponse)
            entry.maxAverageResponse = entry.averageResponse;
    });
    std::lock_guard<std::mutex> hold(forwardLock_);
    if (DownloadCallback* target = Target()) {
        // Set under the same lock that Abandon takes: from here on the caller can no longer move
        // to another server, even if its wait has just run out.
        answered_ = true;
        Lock::SignalEvent(&event_);
        target->OnResponseOK();
    }
}

void MultiServerCallback::SetStatusCode(int32_t status) {
    std::lock_guard<std::mutex> hold(forwardLock_);
    if (DownloadCallback* target = Target())
        target->SetStatusCode(status);
}

uint32_t MultiServerCallback::GetTimeout() {
    std::lock_guard<std::mutex> hold(forwardLock_);
    DownloadCallback* target = Target();
    return target != nullptr ? target->GetTimeout() : 60000;
}

ByteRange MultiServerCallback::GetRange() {
    std::lock_guard<std::mutex> hold(forwardLock_);
    DownloadCallback* target = Target();
    return target != nullptr ? target->GetRange() : ByteRange{};
}

const char* MultiServerCallback::GetAuthorization() {
    std::lock_guard<std::mutex> hold(forwardLock_);
    DownloadCallback* target = Target();
    return target != nullptr ? target->GetAuthorization() : nullptr;
}

// The merged map is built once and kept in the wrapper, so the returned pointer outlives a later
// Abandon. A Host header supplied by the target wins over the server entry's host.
const HeaderMap* MultiServerCallback::GetHeaders() {
    std::lock_guard<std::mutex> hold(forwardLock_);
    if (!headers_.empty())
        return &headers_;
    if (DownloadCallback* target = Target()) {
        if (const HeaderMap* given = target->GetHeaders(); given != nullptr)
            headers_ = *given;
    }
    if (!host_.empty() && headers_.count("Host") == 0)
        headers_["Host"] = host_;
    return &headers_;
}

// A detached wrapper reports itself cancelled, which is how an abandoned request learns that it
// should end.
bool MultiServerCallback::IsCancelled() {
    std::lock_guard<std::mutex> hold(forwardLock_);
    DownloadCallback* target = Target();
    return target == nullptr || target->IsCancelled();
}

void MultiServerCallback::Wait() {
    // Not under the forwarding lock: the target's wait ends with an OnComplete that this
    // wrapper forwards.
    DownloadCallback* target;
    {
        std::lock_guard<std::mutex> hold(forwardLock_);
        target = Target();
    }
    if (target != nullptr)
        target->Wait();
}

const char* MultiServerCallback::GetPostData() {
    std::lock_guard<std::mutex> hold(forwardLock_);
    DownloadCallback* target = Target();
    return target != nullptr ? target->GetPostData() : nullptr;
}

const char* MultiServerCallback::GetContentType() {
    std::lock_guard<std::mutex> hold(forwardLock_);
    DownloadCallback* target = Target();
    return target != nullptr ? target->GetContentType() : nullptr;
}

const char* MultiServerCallback::GetMethod() {
    {
        std::lock_guard<std::mutex> hold(forwardLock_);
        if (DownloadCallback* target = Target())
            return target->GetMethod();
    }
    return DownloadCallback::GetMethod();
}

bool MultiServerCallback::GetUnusedOption() {
    std::lock_guard<std::mutex> hold(forwardLock_);
    DownloadCallback* target = Target();
    return target == nullptr || target->GetUnusedOption();
}

// Needs no lock: the copy is made in the constructor and not changed afterwards.
const char* MultiServerCallback::GetUserAgent() {
    return hasUserAgent_ ? userAgent_.c_str() : nullptr;
}

Cookie MultiServerCallback::GetCookie() {
    std::lock_guard<std::mutex> hold(forwardLock_);
    DownloadCallback* target = Target();
    return target != nullptr ? target->GetCookie() : Cookie{};
}

bool MultiServerCallback::DisableCookieHandling() {
    std::lock_guard<std::mutex> hold(forwardLock_);
    DownloadCallback* target = Target();
    return target == nullptr || target->DisableCookieHandling();
}

bool MultiServerCallback::OnData(const uint8_t* bytes, int32_t length) {
    // Counted before the target is consulted, so the total includes a chunk that arrives after
    // detaching or that the target turns down.
    bytes_ += length;
    std::lock_guard<std::mutex> hold(forwardLock_);
    DownloadCallback* target = Target();
    return target != nullptr && target->OnData(bytes, length);
}

void MultiServerCallback::OnComplete(DownloadResult result) {
    if (result >= 0 && result <= 8) {
        // The added nanosecond keeps the divisor below from being zero. As an example, 2000000
        // bytes in 500000000 ns give 4000000 bytes per second.
        const uint64_t elapsed = Time::GetNanoseconds() - startNs_ + 1;
        const double throughput =
            static_cast<double>(bytes_) * 1000000000.0 / static_cast<double>(elapsed);
        ServerList* list = list_;
        list_->WithEntry(serverName_, [result, throughput, list](ServerEntry& entry) {
            if (CountsAsError(result)) {
                entry.errors += 1.0;
            } else if (result == DOWNLOAD_OK) {
                entry.averageThroughput = entry.throughputs.Add(throughput);
                if (entry.averageThroughput > entry.maxAverageThroughput)
                    entry.maxAverageThroughput = entry.averageThroughput;
                list->UpdateMaxThroughput(entry.averageThroughput);
            }
        });
    }
    {
        std::lock_guard<std::mutex> hold(forwardLock_);
        if (DownloadCallback* target = Target()) {
            answered_ = true;
            // The target is told before the event is signalled, so a caller woken by a completion
            // without an earlier 2xx finds the result already delivered.
            target->OnComplete(result);
            Lock::SignalEvent(&event_);
        }
    }
    // Must stay last and outside the lock's scope: if the creator has already let go, this deletes
    // the wrapper together with its mutex.
    Release();
}

bool DownloadFromServerList(ServerList* list, const char* path, DownloadCallback* target,
                            std::set<std::string>* usedNames, uint32_t waitMs) {
    if (path == nullptr || target == nullptr)
        return Download(path, target);
    if (list == nullptr || list->IsEmpty() || IsAbsoluteHttp(path))
        return Download(path, target);

    // Held until the end of the call, so the list outlives the loop even if its owner releases it
    // meanwhile.
    list->AddRef();
    list->RankServers();  // with the budget the previous download stored
    list->SetTimeBudget(static_cast<double>(waitMs));
    // Working on a copy keeps order and names fixed for this search while other downloads rank the
    // same list again.
    const std::vector<ServerEntry> ranked = list->Snapshot();

    size_t first = 0;
    // Skips only the leading used names. With A, B, C ranked and A used, the search runs B, then
    // C, and does not return to A; with all three used it starts at A again.
    if (usedNames != nullptr) {
        while (first < ranked.size() && usedNames->count(ranked[first].name) != 0)
            ++first;
        if (first == ranked.size())
            first = 0;
    }
    if (usedNames != nullptr)
        usedNames->insert(ranked[first].name);
    Attempt current = StartAttempt(list, ranked[first], path, target);

    // The wait comes before each move to a next server, so the last one asked gets no timed wait
    // here and is not abandoned.
    for (size_t i = first + 1; i < ranked.size(); ++i) {
        // A request that never started cannot answer: the next server is asked at once.
        if (current.started) {
            if (Lock::TimedSemaphoreWait(waitMs, current.wrapper->event()) != nullptr)
                break;
            if (!current.wrapper->Abandon())
                break;  // it answered just as the wait ran out
            list->WithEntry(current.wrapper->serverName(),
                            [](ServerEntry& entry) { entry.timeouts += 1.0; });
        } else {
            current.wrapper->Abandon();
        }
        // Drops only the creator's reference. A started request keeps the wrapper alive until its
        // OnComplete, whereas one that never started is deleted here.
        current.wrapper->Release();
        if (usedNames != nullptr)
            usedNames->insert(ranked[i].name);
        current = StartAttempt(list, ranked[i], path, target);
    }

    // Waits on the target, not the wrapper's event, because that event already fires at the first
    // 2xx response, when the body may still be arriving.
    if (current.started && current.wrapper->HasSynchronousTarget())
        current.wrapper->Wait();
    const bool started = current.started;
    current.wrapper->Release();
    list->Release();
    return started;
}

}  // namespace Corvalen::URL

namespace Corvalen::Streaming::Transport {

bool DownloadFromServers(URL::ServerList* list, const char* path, URL::DownloadCallback* target,
                         uint32_t waitMs) {
    // Passing no set of used names means nothing is skipped or remembered between calls.
    return URL::DownloadFromServerList(list, path, target, nullptr, waitMs);
}

}  // namespace Corvalen::Streaming::Transport
