// Range requests of streamed files and the queue that serves them.
//
// MakeRangeLocal turns a range into a request, hands it to the installed queue and waits until
// the range is local, the request fails for good, or the wait gives up; only a range that became
// local is a success. RequestRange returns at once and reports the end through a
// CompletionCallback (request.h). BasicQueue, the default queue, serves requests one at a time on
// its worker "StreamingProcessThread": each pass runs one fetch step of the request at the front.
//
// A request whose fetch keeps failing is signalled (state 4) on every failed step, and after
// kMaxFailedSteps failed steps in a row it is taken out of the queue as failed, so the requests
// behind it are served. Stop cancels what is still queued, so that nobody waits on it.
//
// Threads: requests are posted, waited for and cancelled from any thread; the queue's worker
// serves them; the storage thread completes their writes. Drain serves on the calling thread,
// one request at a time with the worker.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

#include "core/thread/thread.h"
#include "streaming/store/request.h"

namespace Corvalen::Streaming {

inline constexpr int32_t kMaxFailedSteps = 4;
// How long one period of MakeRangeLocal's wait may last; each signal of the request ends one.
inline constexpr uint32_t kWaitPeriodMs = 3600000;
inline constexpr int32_t kWaitPeriods = 4;

struct RangeRequestResult {
    int32_t outcome = 0;  // 0 local, 1 pending or given up, 2 failed
};

class IQueue {
public:
    virtual ~IQueue();
    virtual void Post(StreamingRequest* request) = 0;
    virtual void Finish(StreamingRequest* request) = 0;
    virtual void Discard(StreamingRequest* request) = 0;
    virtual bool Start(bool paused) = 0;
    virtual void Stop() = 0;
    virtual void Pause() = 0;
    virtual void Resume() = 0;
    virtual void Drain() = 0;
};

class BasicQueue : public IQueue {
public:
    BasicQueue() = default;
    ~BasicQueue() override;
    BasicQueue(const BasicQueue&) = delete;
    BasicQueue& operator=(const BasicQueue&) = delete;

    // The process-wide instance, made on first use.
    static BasicQueue& Instance();

    void Post(StreamingRequest* request) override;
    void Finish(StreamingRequest* request) override;
    void Discard(StreamingRequest* request) override;
    bool Start(bool paused) override;
    void Stop() override;
    void Pause() override;
    void Resume() override;
    void Drain() override;

    size_t QueuedCount();

private:
    static intptr_t WorkerMain(void* queue);
    // False when stopping.
    bool WaitForWork();
    void ServeOne();

    std::mutex lifecycle_;  // Start and Stop
    std::mutex mutex_;      // the queue and the flags
    std::condition_variable wake_;
    std::deque<StreamingRequest*> queue_;  // one reference per entry
    bool paused_ = false;
    bool stop_ = false;
    std::mutex serving_;  // one request served at a time (the worker and Drain)
    Thread::ThreadRecord* thread_ = nullptr;
};

// The queue requests go to; null: none (requests fail).
void InstallQueue(IQueue* queue);
IQueue* GetInstalledQueue();

// Waits until the storage's range is local: true exactly then. A storage handle that is empty
// has nothing to fetch (true, outcome 0). False without a queue (the result is not touched),
// when the request fails for good or when the wait gives up.
bool MakeRangeLocal(const Storage::StorageHandle& storage, uint64_t offset, uint64_t length,
                    RangeRequestResult* result, void* userData);
// Queues the range and returns; the callback (when given) holds on until the request ends.
bool RequestRange(const Storage::StorageHandle& storage, uint64_t offset, uint64_t length,
                  CompletionCallback* callback, void* userData);
// The state when the request was signalled within the time, 0 otherwise.
int32_t WaitForRequest(StreamingRequest* request, int32_t timeoutMs);
void CancelRequest(StreamingRequest* request);

void PauseRequests();
void ResumeRequests();
void DrainRequests();

}  // namespace Corvalen::Streaming
