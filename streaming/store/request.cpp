/*
 * Tracks a range request from creation to its last write through two atomic counts: references,
 * which keep the object alive, and pending parts, which decide when its outcome is settled. Each
 * finished part enters through OnWriteDone, which gives up one of both. Destroying the request
 * passes its final state to the callback, whose own count then decides when OnComplete runs.
 */
#include "streaming/store/request.h"

#include <chrono>

namespace Corvalen::Streaming {

CompletionCallback::~CompletionCallback() = default;

int32_t CompletionCallback::Release() {
    const int32_t left = references_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    // OnComplete may destroy the object, so only the local count is used afterwards.
    if (left == 0)
        OnComplete();
    return left;
}

void RequestEvent::Signal() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        signalled_ = true;
    }
    condition_.notify_all();
}

bool RequestEvent::Wait(uint32_t timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate also catches a signal sent before the wait began. Although all waiters wake,
    // the first clears the flag and the others keep waiting.
    if (!condition_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [this] { return signalled_; })) {
        return false;
    }
    signalled_ = false;
    return true;
}

bool RequestEvent::TryWait() {
    std::lock_guard<std::mutex> lock(mutex_);
    const bool was = signalled_;
    signalled_ = false;
    return was;
}

StreamingRequest::StreamingRequest(const Storage::StorageHandle& storage, uint64_t offset,
                                   uint64_t length)
    : offset_(offset), length_(length), fetchCursor_(static_cast<int64_t>(offset)) {
    if (storage.id() != 0)
        storage_.Open(storage.id(), true);
    UpdateState();
}

StreamingRequest::~StreamingRequest() {
    if (callback_ != nullptr) {
        // Recorded before the release, because dropping the last reference runs OnComplete at
        // once.
        callback_->RecordOutcome(state() == REQUEST_LOCAL);
        callback_->Release();
    }
}

int32_t StreamingRequest::UpdateState() {
    int32_t state = REQUEST_PENDING;
    Storage::FileStorage* storage = storage_.get();
    if (storage == nullptr)
        state = REQUEST_FAILED;
    else if (storage->backingStore() != nullptr &&
             storage->IsRangePresent(static_cast<int64_t>(offset_), static_cast<int64_t>(length_)))
        state = REQUEST_LOCAL;
    SetState(state);
    return state;
}

void StreamingRequest::Release() {
    if (references_.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete this;
}

void StreamingRequest::SetCallback(CompletionCallback* callback) {
    if (callback != nullptr)
        callback->AddRef();
    if (callback_ != nullptr) {
        callback_->Fail();
        callback_->Release();
    }
    callback_ = callback;
}

void StreamingRequest::OnWriteDone(StreamingRequest* request, bool failed) {
    if (failed)
        request->SetState(REQUEST_STORE_FAILED);
    // With the worker's part and two writes the count is 3, and only the call that finds 1 checks
    // the range. A range found present overrides an earlier failed write.
    if (request->pending_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        Storage::FileStorage* storage = request->storage();
        if (storage != nullptr && storage->backingStore() != nullptr &&
            storage->IsRangePresent(static_cast<int64_t>(request->offset_),
                                    static_cast<int64_t>(request->length_))) {
            request->SetState(REQUEST_LOCAL);
        }
        request->Signal();
    }
    request->Release();
}

void StreamingRequest::Cancel() {
    // Kept apart from the state, which a later OnWriteDone can still overwrite.
    cancelled_.store(true, std::memory_order_release);
    SetState(REQUEST_CANCELLED);
    Signal();
}

}  // namespace Corvalen::Streaming
