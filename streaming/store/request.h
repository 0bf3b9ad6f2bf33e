// A range request of a streamed file and the completion object that reports the end of one or
// more requests.
//
// A request holds its own reference of the file's storage, its range, its state and an event
// signalled whenever the state may have changed. Its pending parts are the request worker's own
// part (one, for a request created pending) and one per write the storage queued for it; when
// the last part ends the state becomes 1 if the whole range is present, and the event is
// signalled.
//
// A completion callback completes (OnComplete) when its last reference is dropped: each request
// that uses it holds one, so a callback shared by several requests completes once, after the
// last of them. Any request that ends without its range local makes the callback fail: one
// success after an earlier failure does not make the whole ok.
//
// Threads: references, counts and the state change atomically from any thread; waiters read the
// state after the event was signalled or their wait ended.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "streaming/store/file_storage.h"

namespace Corvalen::Streaming {

enum RequestState : int32_t {
    REQUEST_LOCAL = 1,
    REQUEST_PENDING = 2,
    REQUEST_CANCELLED = 3,
    REQUEST_FAILED = 4,
    REQUEST_STORE_FAILED = 5,
};

class CompletionCallback {
public:
    CompletionCallback() = default;
    virtual ~CompletionCallback();
    CompletionCallback(const CompletionCallback&) = delete;
    CompletionCallback& operator=(const CompletionCallback&) = delete;

    // Called once, when the last reference is dropped; decides the object's fate.
    virtual void OnComplete() = 0;

    int32_t AddRef() { return references_.fetch_add(1, std::memory_order_acq_rel) + 1; }
    // The drop from 1 calls OnComplete.
    int32_t Release();
    // A use that failed: the callback reports failure, whatever the other uses do.
    void Fail() { ok_.store(false, std::memory_order_release); }
    // How one request ended.
    void RecordOutcome(bool local) {
        if (!local)
            Fail();
    }
    bool ok() const { return ok_.load(std::memory_order_acquire); }

private:
    std::atomic<bool> ok_{true};
    std::atomic<int32_t> references_{0};
};

// An event that never counts above one: Signal sets it, a wait takes it.
class RequestEvent {
public:
    void Signal();
    // True when the event was taken within `timeoutMs`.
    bool Wait(uint32_t timeoutMs);
    bool TryWait();

private:
    std::mutex mutex_;
    std::condition_variable condition_;
    bool signalled_ = false;
};

class StreamingRequest {
public:
    // Takes a reference of the handle's existing storage (none for an empty handle). The state
    // starts as 4 without storage, 2 without backing store, else 1 when the range is present
    // and 2 when not. The reference count starts at 0.
    StreamingRequest(const Storage::StorageHandle& storage, uint64_t offset, uint64_t length);
    ~StreamingRequest();
    StreamingRequest(const StreamingRequest&) = delete;
    StreamingRequest& operator=(const StreamingRequest&) = delete;

    int32_t UpdateState();
    uint32_t AddRef() { return references_.fetch_add(1, std::memory_order_acq_rel) + 1; }
    // The last release finishes and frees the request.
    void Release();
    // The old callback is told the use failed and released; the new one (or null) is retained.
    void SetCallback(CompletionCallback* callback);
    void SetUserData(void* userData) { userData_ = userData; }
    void* userData() const { return userData_; }

    // One more pending part (the storage queued a write); the new count.
    uint32_t AddPendingWrite() { return pending_.fetch_add(1, std::memory_order_acq_rel) + 1; }
    // Ends one pending part (failed: the write did not reach the disk), then releases one
    // reference of the request.
    static void OnWriteDone(StreamingRequest* request, bool failed);

    void Cancel();
    void Signal() { event_.Signal(); }
    bool WaitSignal(uint32_t timeoutMs) { return event_.Wait(timeoutMs); }

    int32_t state() const { return state_.load(std::memory_order_acquire); }
    void SetState(int32_t state) { state_.store(state, std::memory_order_release); }
    bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }
    // Whether the request was taken out of its queue for good without its range (it failed
    // too often); its waiters stop waiting.
    bool abandoned() const { return abandoned_.load(std::memory_order_acquire); }
    void Abandon() { abandoned_.store(true, std::memory_order_release); }

    uint64_t offset() const { return offset_; }
    uint64_t length() const { return length_; }
    Storage::FileStorage* storage() const { return storage_.get(); }
    uint32_t pendingParts() const { return pending_.load(std::memory_order_acquire); }
    void SetPendingParts(uint32_t count) { pending_.store(count, std::memory_order_release); }

    // Where the next fetch step looks for missing data: the runs before it are fetched and
    // queued already (their writes may still be on their way to the disk).
    int64_t fetchCursor() const { return fetchCursor_; }
    void SetFetchCursor(int64_t offset) { fetchCursor_ = offset; }
    // Failed fetch steps in a row, counted by the request worker.
    int32_t failedSteps = 0;

private:
    Storage::StorageHandle storage_;
    uint64_t offset_;
    uint64_t length_;
    RequestEvent event_;
    std::atomic<int32_t> state_{0};
    std::atomic<bool> cancelled_{false};
    std::atomic<bool> abandoned_{false};
    CompletionCallback* callback_ = nullptr;
    void* userData_ = nullptr;
    std::atomic<uint32_t> references_{0};
    std::atomic<uint32_t> pending_{0};
    int64_t fetchCursor_;
};

}  // namespace Corvalen::Streaming
