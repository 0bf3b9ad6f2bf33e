// Sinks that can write through a worker thread of their own, and the stream sink.
//
// Threads: while a worker runs it is the only thread that calls WriteEntry; SubmitEntry only
// queues a copy. Start, Stop, Flush and SubmitEntry of one sink must not run at the same time
// (the registry's lock serialises SubmitEntry and Stop; a caller of Flush holds that lock or
// knows no record is being dispatched). None of them may be called on the worker thread.
#pragma once

#include <atomic>
#include <ostream>
#include <thread>

#include "bootstrapper/log/sink.h"
#include "core/util/blocking_queue.h"

namespace ostv::log {

class ThreadedSink : public Sink {
public:
    ThreadedSink() = default;
    // Stops the worker. A derived class must stop it in its own destructor already, since the
    // worker calls the derived WriteEntry.
    ~ThreadedSink() override;
    ThreadedSink(const ThreadedSink&) = delete;
    ThreadedSink& operator=(const ThreadedSink&) = delete;

    // Starts the worker on a new queue; does nothing while a worker runs. Throws
    // std::system_error when the thread cannot be made (the sink then stays without worker).
    void Start() override;
    // Writes every entry queued so far, then ends the worker. Later submissions are dropped
    // until the next Start.
    void Stop() override;
    // Writes every entry queued so far through a worker that then ends, and starts a new one;
    // entries submitted meanwhile wait in the new queue. Does nothing without a worker. Throws
    // as Start.
    void Flush() override;
    // Queues a copy of `entry` for the worker; dropped when no worker runs.
    void SubmitEntry(const Entry& entry) override;

private:
    using Queue = Corvalen::Util::BlockingQueue<Entry*>;  // null is the end marker

    void RunWorker(Queue* queue);
    // Ends the worker of `queue` and frees the queue with anything left in it.
    static void EndWorker(Queue* queue, std::thread& worker);

    std::atomic<Queue*> queue_{nullptr};  // owned; null while no worker runs
    std::thread worker_;                  // empty while no worker runs
};

// Writes each entry's line and a line end to an output stream and flushes it; by default
// synchronously on the submitting thread, through the worker once started.
class StreamSink : public ThreadedSink {
public:
    // `stream` is not owned and must outlive the sink.
    explicit StreamSink(std::ostream& stream) : stream_(&stream) {}
    // Writes everything queued, stops the worker and flushes the stream.
    ~StreamSink() override;

    void WriteEntry(const Entry& entry) override;
    void Flush() override;

private:
    std::ostream* stream_;  // not owned
};

}  // namespace ostv::log
