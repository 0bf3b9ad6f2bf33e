#include "streaming/url/download_thread.h"

#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "core/lock/mutex.h"
#include "core/thread/thread.h"
#include "streaming/url/download.h"

namespace Corvalen::URL::Internal {
namespace {

thread_local bool tOnDownloadThread = false;

// The longest the thread sleeps in one poll when nothing happens and no curl timer is due.
constexpr int kPollMs = 1000;

struct AsyncState {
    // Serialises starting and stopping the thread. Never held by the download thread.
    Lock::Mutex lifecycle;
    Thread::ThreadRecord* record = nullptr;  // under lifecycle; the creator's reference
    CURLM* multi = nullptr;  // made before the thread starts, freed after it was joined

    Lock::Mutex queueLock;
    std::vector<std::unique_ptr<Transfer>> queue;  // under queueLock
    bool accepting = false;  // under queueLock: the thread runs and takes requests
    bool stop = false;       // under queueLock: the thread is asked to end
};

// Made once and never destroyed, so that a thread still running while the process exits never
// meets freed state.
AsyncState& State() {
    static AsyncState* state = new AsyncState();
    return *state;
}

std::vector<std::unique_ptr<Transfer>> TakeQueue(AsyncState& state, bool* stopping) {
    std::vector<std::unique_ptr<Transfer>> taken;
    std::lock_guard<Lock::Mutex> hold(state.queueLock);
    taken.swap(state.queue);
    if (stopping != nullptr) {
        *stopping = state.stop;
        if (state.stop)
            state.accepting = false;
    }
    return taken;
}

intptr_t RunDownloadThread(void* /*userData*/) {
    tOnDownloadThread = true;
    AsyncState& state = State();
    CURLM* multi = state.multi;
    std::map<CURL*, std::unique_ptr<Transfer>> running;

    bool stopping = false;
    std::vector<std::unique_ptr<Transfer>> incoming;
    for (;;) {
        incoming = TakeQueue(state, &stopping);
        if (stopping)
            break;
        for (auto& transfer : incoming) {
            if (curl_multi_add_handle(multi, transfer->easy()) != CURLM_OK) {
                transfer->FinishAsynchronous(CURLE_FAILED_INIT);  // no connection was made
                continue;
            }
            CURL* easy = transfer->easy();
            running.emplace(easy, std::move(transfer));
        }
        incoming.clear();

        int active = 0;
        curl_multi_perform(multi, &active);
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
            if (message->msg != CURLMSG_DONE)
                continue;
            CURL* easy = message->easy_handle;
            const CURLcode code = message->data.result;
            curl_multi_remove_handle(multi, easy);
            auto found = running.find(easy);
            if (found == running.end())
                continue;
            std::unique_ptr<Transfer> done = std::move(found->second);
            running.erase(found);
            done->FinishAsynchronous(code);  // may start further downloads
        }
        int pollMs = kPollMs;
        for (const auto& entry : running) {
            const int slice = entry.second->PollSliceMs();
            if (slice < pollMs)
                pollMs = slice;
        }
        curl_multi_poll(multi, nullptr, 0, pollMs, nullptr);
    }

    // Stopping: every request still here ends as cancelled. New ones are refused by now.
    for (auto& [easy, transfer] : running) {
        curl_multi_remove_handle(multi, easy);
        transfer->Cancel();
    }
    running.clear();
    for (auto& transfer : incoming)
        transfer->Cancel();
    for (auto& transfer : TakeQueue(state, nullptr))
        transfer->Cancel();
    return 0;
}

// Starts the thread; the caller holds the lifecycle lock.
bool StartLocked(AsyncState& state) {
    InitializeCurl();
    state.multi = curl_multi_init();
    if (state.multi == nullptr)
        return false;
    {
        std::lock_guard<Lock::Mutex> hold(state.queueLock);
        state.stop = false;
        state.accepting = true;
    }
    if (!Thread::Create(&RunDownloadThread, nullptr, &state.record, kDownloadThreadName, 0, 0)) {
        {
            std::lock_guard<Lock::Mutex> hold(state.queueLock);
            state.accepting = false;
        }
        curl_multi_cleanup(state.multi);
        state.multi = nullptr;
        state.record = nullptr;
        return false;
    }
    // Joins the thread when the process exits normally, unless it was stopped before.
    static const struct ExitStop {
        ~ExitStop() { StopDownloadThread(); }
    } exitStop;
    return true;
}

bool PushLocked(AsyncState& state, std::unique_ptr<Transfer>& transfer) {
    std::lock_guard<Lock::Mutex> hold(state.queueLock);
    if (!state.accepting)
        return false;
    state.queue.push_back(std::move(transfer));
    curl_multi_wakeup(state.multi);
    return true;
}

}  // namespace

bool OnDownloadThread() {
    return tOnDownloadThread;
}

bool EnqueueAsynchronous(std::unique_ptr<Transfer> transfer) {
    AsyncState& state = State();
    // The download thread itself never waits for the lifecycle lock: a stop in progress holds
    // it while joining this very thread.
    if (tOnDownloadThread)
        return PushLocked(state, transfer);
    std::lock_guard<Lock::Mutex> hold(state.lifecycle);
    if (state.record == nullptr && !StartLocked(state))
        return false;
    return PushLocked(state, transfer);
}

bool StopDownloadThread() {
    if (tOnDownloadThread)
        return false;
    AsyncState& state = State();
    std::lock_guard<Lock::Mutex> hold(state.lifecycle);
    if (state.record == nullptr)
        return true;
    {
        std::lock_guard<Lock::Mutex> queueHold(state.queueLock);
        state.stop = true;
    }
    curl_multi_wakeup(state.multi);
    Thread::Wait(state.record);
    Thread::Release(state.record);
    state.record = nullptr;
    curl_multi_cleanup(state.multi);
    state.multi = nullptr;
    return true;
}

}  // namespace Corvalen::URL::Internal
