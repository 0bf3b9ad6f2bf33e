/*
 * Hands log entries from the submitting thread to a worker through a queue of heap copies, which
 * the worker writes and deletes. While the queue pointer is null, SubmitEntry drops what it gets.
 * Stop and Flush swap that pointer first; EndWorker then pushes the null marker behind the queued
 * entries and joins, so they are all written before the worker ends.
 */
#include "bootstrapper/log/threaded_sink.h"

#include <memory>
#include <utility>

#include "bootstrapper/log/log_format.h"

namespace ostv::log {

ThreadedSink::~ThreadedSink() {
    Stop();
}

void ThreadedSink::Start() {
    if (worker_.joinable())
        return;
    // The unique_ptr keeps the queue until the thread exists, so a throwing std::thread
    // constructor frees it and queue_ stays null.
    auto queue = std::make_unique<Queue>();
    worker_ = std::thread(&ThreadedSink::RunWorker, this, queue.get());
    queue_.store(queue.release(), std::memory_order_release);
}

void ThreadedSink::Stop() {
    if (!worker_.joinable())
        return;
    std::thread worker = std::move(worker_);
    EndWorker(queue_.exchange(nullptr, std::memory_order_acq_rel), worker);
}

void ThreadedSink::Flush() {
    if (!worker_.joinable())
        return;
    Queue* fresh = new Queue;
    // Moving the thread out leaves worker_ empty, so a failed restart below leaves the sink in its
    // stopped state.
    std::thread worker = std::move(worker_);
    EndWorker(queue_.exchange(fresh, std::memory_order_acq_rel), worker);
    try {
        worker_ = std::thread(&ThreadedSink::RunWorker, this, fresh);
    } catch (...) {
        // Without a worker nothing would ever drain the new queue: drop it and what it holds.
        EndWorker(queue_.exchange(nullptr, std::memory_order_acq_rel), worker_);
        throw;
    }
}

void ThreadedSink::SubmitEntry(const Entry& entry) {
    Queue* queue = queue_.load(std::memory_order_acquire);
    if (queue)
        queue->Push(new Entry(entry));
}

void ThreadedSink::RunWorker(Queue* queue) {
    for (;;) {
        Entry* entry = nullptr;
        if (!queue->TryPop(entry))
            continue;  // woken with nothing queued: wait again
        if (!entry)
            return;  // the end marker
        WriteEntry(*entry);
        delete entry;
    }
}

void ThreadedSink::EndWorker(Queue* queue, std::thread& worker) {
    if (queue)
        queue->Push(nullptr);
    if (worker.joinable())
        worker.join();
    if (!queue)
        return;
    // Only a submission that broke the threading rule can be left behind the marker.
    Entry* left = nullptr;
    // The base class's TryPop is named because the queue's own one, as RunWorker uses it, waits
    // for an entry.
    while (queue->ThreadSafeQueue<Entry*>::TryPop(left))
        delete left;
    delete queue;
}

StreamSink::~StreamSink() {
    Stop();
    stream_->flush();
}

void StreamSink::WriteEntry(const Entry& entry) {
    FormatLogLine(*stream_, entry) << '\n';
    stream_->flush();
}

void StreamSink::Flush() {
    ThreadedSink::Flush();
    stream_->flush();
}

}  // namespace ostv::log
