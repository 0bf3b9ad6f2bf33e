/*
 * Serves streaming requests one at a time, in the order they were posted. MakeRangeLocal and
 * RequestRange build a request and hand it to the installed queue; the first waits for the
 * outcome, the second reports through a callback. The worker thread, or a caller of Drain, takes
 * the front request one fetch step further at a time until it is done, cancelled or has failed too
 * often. Requests are reference counted, and the queue holds its own reference from Post until it
 * drops the request. mutex_ guards the queue and its flags, serving_ lets one thread serve at a
 * time, and lifecycle_ keeps Start and Stop apart.
 */
#include "streaming/requests/queue.h"

#include <atomic>

namespace Corvalen::Streaming {
namespace {

// The pointer is not owned: installing another queue destroys nothing, and null means that
// requests are refused.
std::atomic<IQueue*> g_queue{nullptr};

// REQUEST_FAILED is not among these states, because a failed step is tried again. Only abandoning
// the request ends the wait for it.
bool EndsWait(const StreamingRequest* request) {
    const int32_t state = request->state();
    return state == REQUEST_LOCAL || state == REQUEST_CANCELLED || state == REQUEST_STORE_FAILED ||
           request->abandoned();
}

}  // namespace

IQueue::~IQueue() = default;

void InstallQueue(IQueue* queue) {
    // Pairs with the acquire load below, so a thread that sees the pointer also sees the queue set
    // up before it was installed.
    g_queue.store(queue, std::memory_order_release);
}

IQueue* GetInstalledQueue() {
    return g_queue.load(std::memory_order_acquire);
}

BasicQueue& BasicQueue::Instance() {
    static BasicQueue queue;
    return queue;
}

BasicQueue::~BasicQueue() {
    Stop();
}

void BasicQueue::Post(StreamingRequest* request) {
    // Taken before the request becomes visible to the worker, which may finish and release it at
    // once.
    request->AddRef();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(request);
    }
    wake_.notify_all();
}

// For a request that is already local: nothing is queued and the reference count ends where it
// began.
void BasicQueue::Finish(StreamingRequest* request) {
    request->AddRef();
    request->Release();
}

void BasicQueue::Discard(StreamingRequest* request) {
    request->AddRef();
    request->Release();
}

// Starts the worker, or replaces one that has ended. With a live worker only the paused flag
// changes.
bool BasicQueue::Start(bool paused) {
    std::lock_guard<std::mutex> lifecycle(lifecycle_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        paused_ = paused;
    }
    if (thread_ == nullptr || !Thread::IsAlive(thread_)) {
        if (thread_ != nullptr) {
            Thread::Wait(thread_);
            Thread::Release(thread_);
            thread_ = nullptr;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Cleared before the thread exists; a new worker that still saw stop_ set would leave
            // at once.
            stop_ = false;
        }
        if (!Thread::Create(&BasicQueue::WorkerMain, this, &thread_, "StreamingProcessThread", 0,
                            0)) {
            thread_ = nullptr;
            return false;
        }
    }
    // A worker already waiting has to look at the changed paused flag.
    wake_.notify_all();
    return true;
}

// Ends the worker after its current step, then cancels what is still queued. Without a thread it
// returns at once and leaves the queue as it is.
void BasicQueue::Stop() {
    std::lock_guard<std::mutex> lifecycle(lifecycle_);
    if (thread_ == nullptr)
        return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    // Waited for without mutex_, which the worker needs in order to see stop_ and leave.
    Thread::Wait(thread_);
    Thread::Release(thread_);
    thread_ = nullptr;
    // Moved out so that cancelling and releasing run without holding mutex_.
    std::deque<StreamingRequest*> left;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        left.swap(queue_);
    }
    // Whoever still waits on one of these learns that it will not be served.
    for (StreamingRequest* request : left) {
        if (request->state() != REQUEST_LOCAL)
            request->Cancel();
        // Gives back the reference taken in Post.
        request->Release();
    }
}

// A step already under way is finished; the worker only starts no new one.
void BasicQueue::Pause() {
    std::lock_guard<std::mutex> lock(mutex_);
    paused_ = true;
}

void BasicQueue::Resume() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        paused_ = false;
    }
    wake_.notify_all();
}

// Serves on the calling thread until the queue is empty, so it works without a worker and also
// while paused. It blocks for as long as the fetches take.
void BasicQueue::Drain() {
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (queue_.empty())
                return;
        }
        ServeOne();
    }
}

size_t BasicQueue::QueuedCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.size();
}

intptr_t BasicQueue::WorkerMain(void* queue) {
    auto* self = static_cast<BasicQueue*>(queue);
    while (self->WaitForWork())
        self->ServeOne();
    return 0;
}

bool BasicQueue::WaitForWork() {
    std::unique_lock<std::mutex> lock(mutex_);
    // stop_ wins over waiting work; requests still queued are left for Stop to cancel.
    wake_.wait(lock, [this] { return stop_ || (!paused_ && !queue_.empty()); });
    return !stop_;
}

// Makes one step for the front request. The request stays in the queue during the step, so
// QueuedCount still includes it and the ones behind it wait until it leaves.
void BasicQueue::ServeOne() {
    std::lock_guard<std::mutex> serving(serving_);
    StreamingRequest* request = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (queue_.empty())
            return;
        request = queue_.front();
    }
    auto remove = [this, request] {
        std::lock_guard<std::mutex> lock(mutex_);
        // mutex_ is not held during the fetch, so the queue may have changed; only this request
        // may be taken out.
        if (!queue_.empty() && queue_.front() == request)
            queue_.pop_front();
    };
    if (request->cancelled()) {
        remove();
        request->Release();
        return;
    }
    Storage::FileStorage* storage = request->storage();
    // A request without storage counts as a failed step and runs into the same limit.
    const int32_t step =
        storage != nullptr ? storage->FetchRangeStep(request) : Storage::FETCH_STEP_FAILED;
    if (step == Storage::FETCH_STEP_DONE) {
        remove();
        StreamingRequest::OnWriteDone(request, false);  // the queue's part and reference
        return;
    }
    if (step == Storage::FETCH_STEP_MORE) {
        // Progress clears the count, so only failures in a row add up to kMaxFailedSteps.
        request->failedSteps = 0;
        return;
    }
    request->SetState(REQUEST_FAILED);
    if (++request->failedSteps >= kMaxFailedSteps) {
        // Failed for good: the requests behind it are served, and its waiters stop waiting.
        remove();
        // Marked before the signal, so a woken waiter finds the request abandoned and stops.
        request->Abandon();
        request->Signal();
        StreamingRequest::OnWriteDone(request, false);
        return;
    }
    // Wakes the waiters although the request stays queued; MakeRangeLocal sees no final state and
    // waits on.
    request->Signal();
}

// Blocks until the range is local, the request has ended or the wait runs out. True means the
// range can be read now.
bool MakeRangeLocal(const Storage::StorageHandle& storage, uint64_t offset, uint64_t length,
                    RangeRequestResult* result, void* userData) {
    IQueue* queue = GetInstalledQueue();
    if (queue == nullptr)
        return false;
    auto* request = new StreamingRequest(storage, offset, length);
    // Keeps the request alive for the state checks below, even after the queue has dropped its own
    // reference.
    request->AddRef();
    request->SetUserData(userData);
    bool local = false;
    const int32_t initial = request->state();
    if (initial == REQUEST_LOCAL) {
        queue->Finish(request);
        local = true;
    } else if (initial == REQUEST_PENDING) {
        // Set before Post, since the worker may complete the request before Post returns.
        request->SetPendingParts(1);
        queue->Post(request);
        // The wait lasts at most kWaitPeriods times kWaitPeriodMs. A signal that does not end it
        // uses up a period early.
        for (int32_t period = 0; period < kWaitPeriods; ++period) {
            request->WaitSignal(kWaitPeriodMs);
            if (EndsWait(request))
                break;
        }
        if (!EndsWait(request))
            request->Cancel();  // given up: the worker drops it when it reaches it
        // Read once, so the returned value and the outcome describe the same moment.
        const int32_t state = request->state();
        local = state == REQUEST_LOCAL;
        if (result != nullptr) {
            // 0 is local, 1 is given up or cancelled, and 2 is any other end, such as a request
            // abandoned after repeated failures.
            result->outcome = state == REQUEST_LOCAL                                   ? 0
                              : state == REQUEST_PENDING || state == REQUEST_CANCELLED ? 1
                                                                                       : 2;
        }
    } else {
        queue->Discard(request);
        if (result != nullptr)
            result->outcome = 0;
        local = true;  // nothing streamed: nothing to fetch
    }
    request->Release();
    return local;
}

// Returns without waiting. True means the range was accepted or needs no fetch, not that it is
// local.
bool RequestRange(const Storage::StorageHandle& storage, uint64_t offset, uint64_t length,
                  CompletionCallback* callback, void* userData) {
    // Held for the whole call, because Fail may still be called after the request has been
    // released.
    if (callback != nullptr)
        callback->AddRef();
    bool queued = false;
    IQueue* queue = GetInstalledQueue();
    if (queue != nullptr) {
        auto* request = new StreamingRequest(storage, offset, length);
        request->AddRef();
        const int32_t state = request->state();
        if (state == REQUEST_PENDING)
            request->SetPendingParts(1);
        // The callback and user data are set before Post, after which the worker may already be
        // completing the request.
        request->SetCallback(callback);
        request->SetUserData(userData);
        if (state == REQUEST_LOCAL) {
            queue->Finish(request);
            queued = true;
        } else if (state == REQUEST_PENDING) {
            queue->Post(request);
            queued = true;
        } else {
            queue->Discard(request);
            // Only storage with id 0 counts as success here; any other unexpected state makes the
            // callback fail.
            queued = storage.id() == 0;
        }
        request->Release();
    }
    if (callback != nullptr) {
        if (!queued)
            callback->Fail();
        callback->Release();
    }
    return queued;
}

// Gives the state after a signal, or 0 for a null request or when the time runs out. A negative
// timeout is taken as 0.
int32_t WaitForRequest(StreamingRequest* request, int32_t timeoutMs) {
    if (request == nullptr)
        return 0;
    return request->WaitSignal(static_cast<uint32_t>(std::max(timeoutMs, 0))) ? request->state()
                                                                              : 0;
}

void CancelRequest(StreamingRequest* request) {
    if (request != nullptr)
        request->Cancel();
}

void PauseRequests() {
    if (IQueue* queue = GetInstalledQueue())
        queue->Pause();
}

void ResumeRequests() {
    if (IQueue* queue = GetInstalledQueue())
        queue->Resume();
}

// Runs the remaining fetches on the calling thread; without an installed queue it does nothing.
void DrainRequests() {
    if (IQueue* queue = GetInstalledQueue())
        queue->Drain();
}

}  // namespace Corvalen::Streaming
